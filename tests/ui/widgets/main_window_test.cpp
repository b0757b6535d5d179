// The real window over a real application: the lobby talks to the real orvane-server on
// loopback; the edge is a stand-in (the mesh and its state machine are real). One suite runs
// the real rooms module end to end with two windows; the others put a recording stand-in
// behind RoomControls and play the module's events on the bus, to reach every branch quickly.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocalSocket>
#include <QPushButton>
#include <QTest>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "client/core/events.h"
#include "client/modules/endpoints.h"
#include "client/modules/identity.h"
#include "client/modules/lobby.h"
#include "client/modules/module_events.h"
#include "tests/support/fake_edge.h"
#include "tests/support/qt_wait.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "ui/model/decisions.h"
#include "ui/shell/invites.h"
#include "ui/widgets/ip_scramble.h"
#include "ui/widgets/main_window.h"
#include "ui/widgets/members_panel.h"
#include "ui/widgets/qt_text.h"
#include "ui_main.h"
#include "ui_member_row.h"

namespace orvane::ui {
namespace {

using namespace std::chrono_literals;
using testing::process_until;

// Implements RoomControls by recording each call. The room id is read and written under the mutex,
// which is mutable so that the const room_id can lock it.
class RecordingRooms final : public RoomControls {
 public:
  void create() override { ++creates; }
  // Records the code and answers with join_answer, which defaults to true.
  bool join_by_code(const std::string& code) override {
    joins.push_back(code);
    return join_answer;
  }
  void leave() override { ++leaves; }
  void kick(const std::string& uid) override { kicks.push_back(uid); }
  std::optional<std::string> room_id() const override {
    const std::lock_guard lock(mutex);
    return room;
  }
  void set_room(std::optional<std::string> id) {
    const std::lock_guard lock(mutex);
    room = std::move(id);
  }

  int creates = 0;
  int leaves = 0;
  bool join_answer = true;
  std::vector<std::string> joins;
  std::vector<std::string> kicks;
  mutable std::mutex mutex;
  std::optional<std::string> room;
};

// Appends to the rig's message log and hide counter through raw pointers, so those must outlive
// the tray.
class RecordingTray final : public Tray {
 public:
  struct Message {
    QString title, body;
    int ms;
  };
  explicit RecordingTray(std::vector<Message>* log, int* hides) : log_(log), hides_(hides) {}
  void show_message(const QString& title, const QString& body, int ms) override {
    log_->push_back({title, body, ms});
  }
  void hide() override { ++*hides_; }

 private:
  std::vector<Message>* log_;
  int* hides_;
};

// Short timings: every wait below is for a condition, and the limits only bound failures.
WindowTimings fast() {
  // Designated initialisers must follow WindowTimings' member order.
  return {.mesh_live_grace = 400,
          .error_show = 300,
          .arm_blink = 40,
          .entering_timeout = 300,
          .traffic_poll = 20,
          .address_frame = 5};
}

// Members are built in declaration order, so temp exists before data derives from it. window is
// declared last and so is destroyed first, before the rooms, log, counters and flags its callbacks
// reference.
struct WindowRig {
  orvane::testing::TempDir temp{"orvane-window"};
  std::filesystem::path data = temp.path() / "data";
  std::shared_ptr<orvane::testing::FakeEdge> edge = std::make_shared<orvane::testing::FakeEdge>();
  std::shared_ptr<RecordingRooms> rooms = std::make_shared<RecordingRooms>();
  std::vector<RecordingTray::Message> messages;
  int tray_hides = 0;
  // Atomics let these flags be set and read without taking a lock.
  std::atomic<int> quits{0};
  std::atomic<bool> active{true};  // whether a window of the program counts as active
  // The overlay's counters advance on every read while their direction flows.
  std::mutex counters_mutex;
  // The overlay starts at 100 sent and 100 received. With tx only, successive reads give sent 110,
  // then 120, while received stays at 100; the test at the traffic dot expects this to show as
  // onlyTx.
  shell::IfaceCounters overlay{"Orvane", 100, 100};
  bool tx = false, rx = false;
  std::vector<std::string> launched;  // what the update launch saw, and when
  std::unique_ptr<MainWindow> window;

  MainWindowConfig config(const std::string& server_base) {
    MainWindowConfig c;
    // Only ORVANE_ENDPOINT resolves, to the test server. Every other name gives nullopt, and the
    // fallback URL is an .invalid host.
    auto endpoints = std::make_shared<const Endpoints>(
        [server_base](const std::string& name) -> std::optional<std::string> {
          return name == "ORVANE_ENDPOINT" ? std::optional<std::string>(server_base) : std::nullopt;
        },
        "https://unused.invalid");
    c.app.options["endpoints"] = *endpoints;
    c.app.options["identity"] = std::make_shared<Identity>(server_base, endpoints, data);
    c.app.edge = edge;
    c.data_dir = data;
    c.timings = fast();
    // Each read returns a fixed eth0 entry, which never changes, plus the overlay advanced under
    // the lock.
    c.counters = [this]() -> std::optional<std::vector<shell::IfaceCounters>> {
      const std::lock_guard lock(counters_mutex);
      overlay.sent += tx ? 10 : 0;
      overlay.received += rx ? 10 : 0;
      return std::vector<shell::IfaceCounters>{{"eth0", 5, 5}, overlay};
    };
    c.window_active = [this] { return active.load(); };
    // The factory ignores the widget and the handlers; every tray it makes writes into the same
    // rig log.
    c.tray = [this](QWidget*, TrayHandlers) {
      return std::make_unique<RecordingTray>(&messages, &tray_hides);
    };
    // Always the same recording object, so tests can inspect the calls the window made.
    c.rooms = [this](const App&) -> std::shared_ptr<RoomControls> { return rooms; };
    // The single-instance key lives in the temp dir. The minimise test connects a QLocalSocket to
    // it to play a second launch.
    c.single_key = QString::fromStdString((temp.path() / "single").string());
    c.quit = [this] { ++quits; };
    // Off by default; only the update test turns it on, with its own check and launch.
    c.start_update_worker = false;
    return c;
  }

  Ui::Main& ui() { return window->form(); }
  QString badge() { return ui().statusLabel->text(); }
  QString prop(QWidget* w, const char* name) { return w->property(name).toString(); }
  // Publishes on the window's own app bus, the way the rooms module's events arrive.
  void emit_event(const auto& e) { window->app().bus->emit(e); }

  // The room as the rooms module publishes it: grant → mesh up → RoomEntered.
  void enter_room(const std::string& room, const std::string& code, const std::string& ip = "100.64.0.7") {
    // The room is set before the event, so anything asking room_id while RoomEntered is handled
    // already sees it.
    rooms->set_room(room);
    window->app().mesh->up(Grant{"community", "key", ip, "127.0.0.1:7654"});
    emit_event(RoomEntered(room, code));
  }
  // Takes the same mutex as the counters callback, so a read sees both directions change together.
  void flow(bool sending, bool receiving) {
    const std::lock_guard lock(counters_mutex);
    tx = sending;
    rx = receiving;
  }
};

// One server process per suite, since it is static. Each test gets a fresh rig and window through
// SetUp.
struct MainWindowTest : ::testing::Test {
  static inline std::unique_ptr<orvane::testing::ServerProcess> server;
  static void SetUpTestSuite() { server = std::make_unique<orvane::testing::ServerProcess>(); }
  static void TearDownTestSuite() { server.reset(); }

  WindowRig rig;
  void SetUp() override { open(); }
  // Waits for activation because the keyboard tests need focus. A failed ASSERT here returns from
  // open, and gtest then skips the test body.
  void open() {
    rig.window = std::make_unique<MainWindow>(rig.config(server->http_base()));
    rig.window->show();
    rig.window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(rig.window.get()));
  }
};

TEST_F(MainWindowTest, ConnectsToTheServerAndShowsTheLobby) {
  // Until the first field change the badge shows the ellipsis; then the real server answers.
  EXPECT_TRUE(rig.badge() == QStringLiteral("…") || rig.badge() == QStringLiteral("НЕ В СЕТИ"));
  // The first connection to the real server may take longer, hence the 15 s limit.
  ASSERT_TRUE(process_until([&] { return rig.badge() == QStringLiteral("В ЛОББИ"); }, 15s));
  EXPECT_EQ(rig.prop(rig.ui().statusLabel, "State"), "inLobby");
  // Waits for the address animation to finish before comparing the label with the model's real_ip.
  ASSERT_TRUE(
      process_until([&] { return !rig.window->ip_anim().active() && !rig.ui().ipLabel->text().isEmpty(); }));
  EXPECT_EQ(rig.ui().ipLabel->text().toStdString(), rig.window->model().text(Field::real_ip));
  EXPECT_FALSE(rig.window->model().text(Field::uid).empty());
  EXPECT_EQ(rig.ui().versionLabel->text().toStdString(), APP_VERSION);
}

TEST_F(MainWindowTest, TypingCleansArmsAndBlinksThenTheButtonJoins) {
  QLineEdit* edit = rig.ui().codeEdit;
  edit->setFocus();
  // Lower case is raised and the hyphen and space are dropped, so "ab-c 2" becomes "ABC2".
  QTest::keyClicks(edit, "ab-c 2");
  EXPECT_EQ(edit->text(), "ABC2");
  EXPECT_FALSE(edit->isReadOnly());
  EXPECT_FALSE(rig.window->arm_timer().isActive());
  // The sixth character arms the field: it turns read-only, focus moves to the create button, and
  // Arm alternates between lit and dim on the arm timer.
  QTest::keyClicks(edit, "3x");
  EXPECT_EQ(edit->text(), "ABC23X");
  EXPECT_TRUE(edit->isReadOnly()) << "an armed field takes no seventh character";
  EXPECT_TRUE(rig.window->arm_timer().isActive());
  EXPECT_TRUE(rig.ui().btnCreate->hasFocus());
  EXPECT_EQ(rig.prop(rig.ui().btnCreate, "Arm"), "lit");
  ASSERT_TRUE(process_until([&] { return rig.prop(rig.ui().btnCreate, "Arm") == "dim"; }));
  ASSERT_TRUE(process_until([&] { return rig.prop(rig.ui().btnCreate, "Arm") == "lit"; }));

  // Letters outside the alphabet never enter the field.
  rig.window->apply_invite("");  // nothing
  // Return on the focused, armed button joins with the field's code. Entering starts, the field
  // turns busy, Arm clears and the badge reads connecting.
  QTest::keyClick(rig.ui().btnCreate, Qt::Key_Return);
  ASSERT_EQ(rig.rooms->joins, std::vector<std::string>{"ABC23X"});
  EXPECT_TRUE(rig.window->model().flag(Field::entering));
  EXPECT_EQ(rig.prop(edit, "Mode"), "busy");
  EXPECT_EQ(rig.prop(rig.ui().btnCreate, "Arm"), "");
  EXPECT_EQ(rig.badge(), QStringLiteral("ПОДКЛЮЧЕНИЕ"));
}

// An invite link only fills the field; Enter from the keyboard, routed by the window's focus
// rather than sent to the button, is the press that joins.
TEST_F(MainWindowTest, AnInviteThenEnterFromTheKeyboardJoins) {
  rig.ui().codeEdit->setFocus();
  rig.window->apply_invite("QQQQQQ");
  EXPECT_TRUE(rig.rooms->joins.empty());
  // apply_invite also moved focus to the create button; the key below relies on that.
  ASSERT_EQ(QApplication::focusWidget(), rig.ui().btnCreate);
  // The key goes to the window handle, so Qt routes it to the focused widget rather than straight
  // to the button.
  QTest::keyClick(rig.window->windowHandle(), Qt::Key_Return);
  EXPECT_EQ(rig.rooms->joins, std::vector<std::string>{"QQQQQQ"});
  EXPECT_EQ(rig.rooms->creates, 0);
  EXPECT_TRUE(rig.window->model().flag(Field::entering));
}

TEST_F(MainWindowTest, TheFieldRefusesCharactersOutsideTheAlphabetAndKeepsSixOfAPaste) {
  QLineEdit* edit = rig.ui().codeEdit;
  edit->setFocus();
  // I, O, 0 and 1 are all refused, so nothing enters the field.
  QTest::keyClicks(edit, "IO01");
  EXPECT_EQ(edit->text(), "");
  edit->insert("https://orvane.net/j/ABCDEF");
  EXPECT_EQ(edit->text(), "") << "a whole link holds characters outside the set";
  // The spaces and hyphen go, the letters are raised, and only six are kept: "abc def-gh" becomes
  // ABCDEF and the G and H are dropped.
  edit->insert("abc def-gh");
  EXPECT_EQ(edit->text(), "ABCDEF");
  // A click on the armed field empties it and stops the blink.
  QTest::mouseClick(edit, Qt::LeftButton);
  EXPECT_EQ(edit->text(), "");
  EXPECT_FALSE(edit->isReadOnly());
  EXPECT_FALSE(rig.window->arm_timer().isActive());
  EXPECT_EQ(rig.prop(rig.ui().btnCreate, "Arm"), "");
}

TEST_F(MainWindowTest, AnUnansweredEnteringEndsInTheErrorFlagWhichClearsItself) {
  // No RoomEntered ever arrives from the recording rooms, so entering runs out after
  // entering_timeout (300 ms here) and the error flag rises.
  QTest::keyClick(rig.ui().codeEdit, Qt::Key_Return);  // Enter in an empty field creates
  EXPECT_EQ(rig.rooms->creates, 1);
  EXPECT_TRUE(rig.window->model().flag(Field::entering));
  ASSERT_TRUE(process_until([&] { return rig.badge() == QStringLiteral("ОШИБКА"); }));
  EXPECT_FALSE(rig.window->model().flag(Field::entering));
  EXPECT_EQ(rig.prop(rig.ui().statusLabel, "State"), "error");
  // The error clears on its own after error_show.
  ASSERT_TRUE(process_until([&] { return !rig.window->model().flag(Field::error); }));
  EXPECT_NE(rig.badge(), QStringLiteral("ОШИБКА"));
}

TEST_F(MainWindowTest, ABadCodeRaisesTheErrorAndKeepsTheText) {
  // Three letters are refused in the window itself: error flag and badge, text kept, no call to
  // rooms and no balloon.
  QTest::keyClicks(rig.ui().codeEdit, "abc");
  rig.ui().btnCreate->click();
  EXPECT_TRUE(rig.window->model().flag(Field::error));
  EXPECT_EQ(rig.badge(), QStringLiteral("ОШИБКА"));
  EXPECT_EQ(rig.ui().codeEdit->text(), "ABC");
  EXPECT_EQ(rig.rooms->creates, 0);
  EXPECT_TRUE(rig.rooms->joins.empty());
  EXPECT_TRUE(rig.messages.empty());
}

TEST_F(MainWindowTest, ErrorsNotifyAndClearTheFieldExceptRate) {
  rig.active = false;  // the user is elsewhere: balloons show
  struct Case {
    const char* code;
    const char* detail;
    bool notified;
    const char* body;
  };
  // rate neither notifies nor clears the field. The others notify with the detail as body, or with
  // the code when the detail is empty, as no_ip shows.
  const Case cases[] = {
      {"rate", "слишком часто", false, ""},
      {"room_full", "Комната заполнена", true, "Комната заполнена"},
      {"no_ip", "", true, "no_ip"},
  };
  for (const auto& c : cases) {
    rig.messages.clear();
    // The field is refilled for each case. The wait for the error to clear lets the next case see
    // the flag rise anew.
    rig.ui().codeEdit->setText("ABC");
    rig.emit_event(Error(c.code, c.detail));
    ASSERT_TRUE(process_until([&] { return rig.window->model().flag(Field::error); })) << c.code;
    EXPECT_EQ(rig.messages.size(), c.notified ? 1U : 0U) << c.code;
    if (c.notified && !rig.messages.empty()) {
      EXPECT_EQ(rig.messages[0].body, QString::fromUtf8(c.body));
      EXPECT_EQ(rig.messages[0].ms, MainWindow::NOTIFY_MS);
    }
    EXPECT_EQ(rig.ui().codeEdit->text(), c.notified ? "" : "ABC") << c.code;
    ASSERT_TRUE(process_until([&] { return !rig.window->model().flag(Field::error); }));
  }
}

TEST_F(MainWindowTest, InARoomTheAddressLandsAfterTrafficAndTheBadgeFollowsTheLanding) {
  ASSERT_TRUE(process_until([&] { return rig.badge() == QStringLiteral("В ЛОББИ"); }, 15s));
  // Set as though the user had just pressed join.
  rig.window->model().set({{Field::entering, true}});
  rig.enter_room("r1", "ABCDEF");
  ASSERT_TRUE(process_until([&] { return rig.window->model().text(Field::overlay_ip) == "100.64.0.7"; }));
  EXPECT_EQ(rig.badge(), QStringLiteral("ПОДКЛЮЧЕНИЕ"));
  EXPECT_TRUE(rig.window->ip_anim().active()) << "rolls while connecting";
  EXPECT_EQ(rig.prop(rig.ui().codeEdit, "Mode"), "copy");
  EXPECT_EQ(rig.ui().codeEdit->text(), "ABCDEF");
  EXPECT_TRUE(rig.ui().btnCopy->isVisible());
  EXPECT_TRUE(rig.ui().btnCreate->isChecked());

  // Traffic on the adapter: the dot shows its direction and the mesh counts as live.
  rig.flow(true, false);
  ASSERT_TRUE(process_until([&] { return rig.prop(rig.ui().netActivityWidget, "traffic") == "onlyTx"; }));
  EXPECT_TRUE(rig.window->model().flag(Field::mesh_live));
  bool badge_before_landing = false;
  // Each poll records whether the badge read in-room while the address was still animating.
  ASSERT_TRUE(process_until([&] {
    badge_before_landing |= rig.window->ip_anim().active() && rig.badge() == QStringLiteral("В КОМНАТЕ");
    return rig.badge() == QStringLiteral("В КОМНАТЕ");
  }));
  EXPECT_FALSE(badge_before_landing) << "the badge waits for the address to settle";
  EXPECT_EQ(rig.ui().ipLabel->text(), "100.64.0.7");
  // The dot property follows the directions the counters report: both, then onlyRx, then off.
  rig.flow(true, true);
  ASSERT_TRUE(process_until([&] { return rig.prop(rig.ui().netActivityWidget, "traffic") == "both"; }));
  rig.flow(false, true);
  ASSERT_TRUE(process_until([&] { return rig.prop(rig.ui().netActivityWidget, "traffic") == "onlyRx"; }));
  rig.flow(false, false);
  ASSERT_TRUE(process_until([&] { return rig.prop(rig.ui().netActivityWidget, "traffic") == "off"; }));

  // The copy button puts the invite link on the clipboard.
  rig.ui().btnCopy->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), invite_link("ABCDEF"));
  // A click on the field with the room code does not touch the clipboard.
  QGuiApplication::clipboard()->setText("untouched");
  QTest::mouseClick(rig.ui().codeEdit, Qt::LeftButton);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "untouched");

  // Leaving: the button asks the rooms module; the room-left event resets the window.
  rig.ui().btnCreate->click();
  EXPECT_EQ(rig.rooms->leaves, 1);
  // Plays the module's side of leaving: clear the room, lower the mesh, then emit RoomLeft.
  rig.rooms->set_room(std::nullopt);
  rig.window->app().mesh->down();
  rig.emit_event(RoomLeft("leave"));
  // After RoomLeft the counter, expand button, create button and field are all reset to lobby
  // state.
  ASSERT_TRUE(process_until([&] { return rig.window->model().text(Field::in_room_id).empty(); }));
  EXPECT_EQ(rig.prop(rig.ui().netActivityWidget, "traffic"), "off");
  EXPECT_EQ(rig.ui().countLabel->text(), "0");
  EXPECT_FALSE(rig.ui().btnExpand->isEnabled());
  EXPECT_FALSE(rig.ui().btnExpand->isChecked());
  EXPECT_FALSE(rig.ui().btnCreate->isChecked());
  EXPECT_EQ(rig.prop(rig.ui().codeEdit, "Mode"), "join");
  EXPECT_EQ(rig.ui().codeEdit->text(), "");
  ASSERT_TRUE(process_until([&] { return rig.badge() == QStringLiteral("В ЛОББИ"); }));
}

TEST_F(MainWindowTest, ASilentAdapterLandsAfterTheGrace) {
  // With an empty code the field shows idle, not copy.
  rig.enter_room("r1", "");
  ASSERT_TRUE(process_until([&] { return rig.window->model().text(Field::overlay_ip) == "100.64.0.7"; }));
  EXPECT_EQ(rig.prop(rig.ui().codeEdit, "Mode"), "idle");
  EXPECT_FALSE(rig.window->model().flag(Field::mesh_live));
  // With no traffic at all, mesh_live comes only after mesh_live_grace (400 ms here).
  ASSERT_TRUE(process_until([&] { return rig.window->model().flag(Field::mesh_live); }));
  ASSERT_TRUE(process_until([&] { return rig.badge() == QStringLiteral("В КОМНАТЕ"); }));
  EXPECT_EQ(rig.ui().ipLabel->text(), "100.64.0.7");

  // The edge gone under the window (its grace long used up): live no more, the address rolls
  // again and the badge says so.
  rig.flow(true, true);
  ASSERT_TRUE(process_until([&] { return rig.prop(rig.ui().netActivityWidget, "traffic") == "both"; }));
  // Stopping the edge takes the mesh down under the window: live drops, the dot goes off and the
  // address rolls again.
  rig.edge->stop();
  ASSERT_TRUE(process_until([&] { return !rig.window->model().flag(Field::mesh_live); }));
  EXPECT_EQ(rig.prop(rig.ui().netActivityWidget, "traffic"), "off");
  EXPECT_EQ(rig.badge(), QStringLiteral("ПОДКЛЮЧЕНИЕ"));
  EXPECT_TRUE(rig.window->ip_anim().active());
}

TEST_F(MainWindowTest, MembersFillTheListAndTheHeightFollowsFramesAndExpansion) {
  rig.enter_room("r1", "ABCDEF");
  ASSERT_TRUE(process_until([&] { return !rig.window->model().text(Field::in_room_id).empty(); }));
  const std::string me = "me";
  // The uid is set to match the presence's own id, so the count includes this member and the rows
  // list the others.
  rig.window->model().set({{Field::uid, me}});
  rig.emit_event(Presence(
      "r1", {{"me", "100.64.0.7/16", 10}, {"g1", "100.64.0.8", 20}, {"g2", "100.64.0.9", 30}}, "me"));
  ASSERT_TRUE(process_until([&] { return rig.ui().countLabel->text() == "3"; }));
  EXPECT_TRUE(rig.ui().btnExpand->isEnabled());
  // Collapsed, the height stays at 111. Expanded, it is the list's y plus one row per other member
  // plus LIST_EXTRA: with three members, two rows, so 112 + 2 * row + LIST_EXTRA.
  EXPECT_EQ(rig.window->height(), 111);
  rig.ui().btnExpand->click();
  const int row = rig.window->members_panel().row_height();
  EXPECT_EQ(rig.window->height(), rig.ui().membersList->y() + 2 * row + MainWindow::LIST_EXTRA);
  EXPECT_TRUE(rig.ui().membersList->isVisible());

  // Peer reports reach the panel; the owner's kick goes to the rooms module after two presses.
  rig.emit_event(PeerPing("g1", 42));
  rig.emit_event(PeerPath("g1", true));
  ASSERT_TRUE(process_until([&] { return rig.window->members_panel().row("g1") != nullptr; }));
  EXPECT_EQ(rig.window->members_panel().row("g1")->pingLabel->text(), QStringLiteral("42 мс"));
  EXPECT_EQ(rig.window->members_panel().row("g1")->pathLabel->text(), "P2P");
  rig.window->members_panel().row("g2")->btnKick->click();
  rig.window->members_panel().row("g2")->btnKick->click();
  EXPECT_EQ(rig.rooms->kicks, std::vector<std::string>{"g2"});

  // Settings, then about, then OK: back to the main view at the expanded height; a members
  // change while a frame is open waits for it to close.
  rig.ui().btnSettings->click();
  EXPECT_TRUE(rig.ui().settingsFrame->isVisible());
  EXPECT_EQ(rig.window->height(), 111);
  rig.ui().btnAbout->click();
  EXPECT_TRUE(rig.ui().aboutFrame->isVisible());
  EXPECT_FALSE(rig.ui().settingsFrame->isVisible());
  // While the about frame is open, the count updates but the height stays at 111 until OK. Then
  // the single remaining other member gives one row.
  rig.emit_event(Presence("r1", {{"me", "100.64.0.7"}, {"g1", "100.64.0.8"}}, "me"));
  ASSERT_TRUE(process_until([&] { return rig.ui().countLabel->text() == "2"; }));
  EXPECT_EQ(rig.window->height(), 111);
  rig.ui().btnOk->click();
  EXPECT_FALSE(rig.ui().aboutFrame->isVisible());
  EXPECT_EQ(rig.window->height(), rig.ui().membersList->y() + row + MainWindow::LIST_EXTRA);

  // More than five others: capped at five rows.
  Members many{{"me", "100.64.0.7"}};
  for (int i = 0; i < 7; ++i) {
    many.push_back({"m" + std::to_string(i), "100.64.0." + std::to_string(20 + i)});
  }
  rig.emit_event(Presence("r1", many, "me"));
  ASSERT_TRUE(process_until([&] { return rig.ui().countLabel->text() == "8"; }));
  EXPECT_EQ(rig.window->height(),
            rig.ui().membersList->y() + MembersPanel::ROWS_MAX * row + MainWindow::LIST_EXTRA);
  // A presence of another room is ignored.
  rig.emit_event(Presence("other", {}, "x"));
  // The wait gives the event time to be handled, so an unchanged count means it was ignored rather
  // than not yet delivered.
  QTest::qWait(20);
  EXPECT_EQ(rig.ui().countLabel->text(), "8");
}

TEST_F(MainWindowTest, ThemeAndSkinPersistAndRestore) {
  rig.ui().btnTheme->click();
  EXPECT_EQ(rig.window->property("Theme").toString(), "light");
  rig.ui().skinSelect->setCurrentText("Windows XP");
  EXPECT_EQ(rig.window->property("Skin").toString(), "xp");
  // The second skin in the list maps to "xp" with a corner radius of 7.
  EXPECT_EQ(rig.window->corner_radius(), 7);
  // Reads a whole file; a missing file reads as an empty string.
  const auto read = [&](const char* name) {
    std::ifstream in(rig.data / name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(read("theme.txt"), "light");
  EXPECT_EQ(read("skin.txt"), "xp");

  // Choosing the active skin writes nothing.
  std::filesystem::remove(rig.data / "skin.txt");
  rig.ui().skinSelect->setCurrentText("Windows XP");
  EXPECT_FALSE(std::filesystem::exists(rig.data / "skin.txt"));

  struct Case {
    const char* theme;
    const char* skin;
    const char* want_theme;
    const char* want_skin;
  };
  // Stored values are trimmed. The skin matches regardless of case, so "  XP \n" gives xp. The
  // theme does not, so "LIGHT" falls back to dark, and an unknown skin falls back to the default.
  const Case cases[] = {
      {"light", "  XP \n", "light", "xp"},
      {"LIGHT", "winamp", "dark", "orvane"},
      {" light\n", "orvane", "light", "orvane"},
  };
  for (const auto& c : cases) {
    // The old window goes first, so the new one reads the rewritten files at start-up.
    rig.window.reset();
    std::ofstream(rig.data / "theme.txt", std::ios::trunc) << c.theme;
    std::ofstream(rig.data / "skin.txt", std::ios::trunc) << c.skin;
    open();
    EXPECT_EQ(rig.window->property("Theme").toString(), c.want_theme) << c.theme;
    EXPECT_EQ(rig.window->property("Skin").toString(), c.want_skin) << c.skin;
    EXPECT_EQ(rig.ui().btnTheme->isChecked(), std::string(c.want_theme) == "light");
    if (std::string(c.want_theme) == "light") {
      EXPECT_EQ(read("theme.txt"), "light") << "a stored light theme is written back";
    }
  }
}

TEST_F(MainWindowTest, MinimisingShowsTheTrayHintOnceAndASecondLaunchRaisesTheWindow) {
  // Minimising hides the window and shows the tray hint. The second minimise shows nothing, so the
  // log stays at one message.
  rig.ui().btnMin->click();
  EXPECT_FALSE(rig.window->isVisible());
  ASSERT_EQ(rig.messages.size(), 1U);
  EXPECT_EQ(rig.messages[0].body, QStringLiteral("Свёрнут в трей — кликните по значку, чтобы открыть"));
  EXPECT_EQ(rig.messages[0].ms, MainWindow::HINT_MS);
  rig.window->show();
  rig.ui().btnMin->click();
  EXPECT_EQ(rig.messages.size(), 1U);

  QLocalSocket second;
  // Connecting to the single-instance local server plays a second launch, which the window answers
  // by showing itself.
  second.connectToServer(QString::fromStdString((rig.temp.path() / "single").string()));
  ASSERT_TRUE(second.waitForConnected(2000));
  ASSERT_TRUE(process_until([&] { return rig.window->isVisible(); }));
}

TEST_F(MainWindowTest, InviteFilesAreTakenIntoTheFieldOrNotifiedInARoom) {
  // The pending file in the data dir is taken, removed and put into the field. The code only arms
  // the button.
  shell::stash_invite(rig.data, "ABCDEF", {});
  ASSERT_TRUE(process_until([&] { return rig.ui().codeEdit->text() == "ABCDEF"; }));
  EXPECT_FALSE(std::filesystem::exists(rig.data / shell::PENDING_INVITE));
  EXPECT_TRUE(rig.window->arm_timer().isActive()) << "the code arms the button; joining waits for a press";
  EXPECT_TRUE(rig.rooms->joins.empty());

  // In a room the field keeps the room code; the invite becomes a notification.
  rig.enter_room("r1", "QQQQQQ");
  ASSERT_TRUE(process_until([&] { return rig.ui().codeEdit->text() == "QQQQQQ"; }));
  rig.window->hide();
  // The window is hidden and inactive, so the invite both raises it and shows a balloon.
  rig.active = false;
  rig.messages.clear();
  rig.window->apply_invite("ZZZZZZ");
  EXPECT_EQ(rig.ui().codeEdit->text(), "QQQQQQ");
  ASSERT_EQ(rig.messages.size(), 1U);
  EXPECT_EQ(rig.messages[0].body,
            QStringLiteral("Приглашение в комнату ZZZZZZ. Выйдите из текущей, чтобы войти"));
  EXPECT_TRUE(rig.window->isVisible()) << "brought to the front";
  // While the window is active the window itself shows the state: no balloon.
  rig.active = true;
  rig.window->apply_invite("ZZZZZZ");
  EXPECT_EQ(rig.messages.size(), 1U);
}

TEST_F(MainWindowTest, AnUpdateOfferReplacesTypedTextButNeverARoomCodeAndClosingLaunchesItFirst) {
  rig.window.reset();
  auto config = rig.config(server->http_base());
  const std::filesystem::path file = rig.temp.path() / "Orvane-setup-9.9.9.AppImage";
  std::ofstream(file) << "new";
  // The promise holds update_check until a room is open, so the offer arrives while a room code is
  // in the field.
  std::promise<void> go;
  auto released = go.get_future().share();
  config.start_update_worker = true;
  config.update_check = [file, released]() -> std::optional<update::ReadyUpdate> {
    released.wait();
    return update::ReadyUpdate{file, nlohmann::json{{"version", "9.9.9"}}};
  };
  std::vector<std::string>* launched = &rig.launched;
  App* app = nullptr;
  // app is filled in only after the window is built. The lambda captures it by reference and reads
  // it at launch time.
  config.update_launch = [&app, launched](const update::ReadyUpdate& ready) {
    // The application still runs when the installation starts.
    const auto lobby = app->module_as<Lobby>("lobby");
    launched->push_back(ready.path.filename().string() +
                        (lobby && lobby->state() != LinkState::STOPPED ? " before stop" : " after stop"));
  };
  rig.window = std::make_unique<MainWindow>(std::move(config));
  app = &rig.window->app();
  rig.window->show();

  // The offer arrives while a room is open: the field keeps the code.
  rig.enter_room("r1", "ABCDEF");
  ASSERT_TRUE(process_until([&] { return rig.ui().codeEdit->text() == "ABCDEF"; }));
  go.set_value();
  ASSERT_TRUE(process_until([&] { return rig.window->model().flag(Field::update_ready); }));
  EXPECT_EQ(rig.ui().codeEdit->text(), "ABCDEF");
  QTest::mouseClick(rig.ui().codeEdit, Qt::LeftButton);
  EXPECT_TRUE(rig.launched.empty()) << "a click on the room code applies nothing";

  // After leaving, "ОБНОВИТЬ" replaces what was there; the button still creates.
  rig.rooms->set_room(std::nullopt);
  rig.emit_event(RoomLeft("leave"));
  ASSERT_TRUE(process_until([&] { return rig.ui().codeEdit->text() == QStringLiteral("ОБНОВИТЬ"); }));
  EXPECT_EQ(rig.prop(rig.ui().codeEdit, "Mode"), "update");
  EXPECT_TRUE(rig.ui().codeEdit->isReadOnly());
  // The offer does not block create. When entering runs out, with no RoomEntered, the field goes
  // back to the offer text.
  rig.ui().btnCreate->click();
  EXPECT_EQ(rig.rooms->creates, 1);
  ASSERT_TRUE(process_until([&] { return !rig.window->model().flag(Field::entering); }));
  ASSERT_TRUE(process_until([&] { return rig.ui().codeEdit->text() == QStringLiteral("ОБНОВИТЬ"); }));

  // An invite while the offer shows only notifies.
  rig.window->apply_invite("ZZZZZZ");
  EXPECT_EQ(rig.ui().codeEdit->text(), QStringLiteral("ОБНОВИТЬ"));

  // The click closes the window; the launch comes before the modules stop.
  QTest::mouseClick(rig.ui().codeEdit, Qt::LeftButton);
  ASSERT_EQ(rig.launched.size(), 1U);
  EXPECT_EQ(rig.launched[0], "Orvane-setup-9.9.9.AppImage before stop");
  EXPECT_EQ(rig.tray_hides, 1);
  EXPECT_EQ(rig.quits.load(), 1);
  EXPECT_FALSE(rig.window->isVisible());
  EXPECT_EQ(rig.window->app().module_as<Lobby>("lobby")->state(), LinkState::STOPPED);
}

// Two windows with the real rooms module against the real server: create, join by an invite,
// see each other, kick, leave.
TEST_F(MainWindowTest, TwoWindowsMeetInARealRoom) {
  rig.window.reset();
  auto with_real_rooms = [](WindowRig& r) {
    auto c = r.config(server->http_base());
    c.rooms = nullptr;  // this build's rooms module
    r.window = std::make_unique<MainWindow>(std::move(c));
    r.window->show();
  };
  // A second rig with its own temp dir, data, edge and single-instance key.
  WindowRig other;
  with_real_rooms(rig);
  with_real_rooms(other);
  for (WindowRig* r : {&rig, &other}) {
    ASSERT_TRUE(process_until([&] { return r->badge() == QStringLiteral("В ЛОББИ"); }, 15s));
  }

  rig.ui().btnCreate->click();
  EXPECT_TRUE(rig.window->model().flag(Field::entering));
  ASSERT_TRUE(process_until([&] { return rig.prop(rig.ui().codeEdit, "Mode") == "copy"; }));
  const QString code = rig.ui().codeEdit->text();
  ASSERT_EQ(code.size(), 6);
  ASSERT_TRUE(process_until([&] { return rig.badge() == QStringLiteral("В КОМНАТЕ"); }));
  const std::string granted = rig.edge->starts().back().ip;  // "100.64.x.y/16"
  // Strips the prefix length, so "100.64.x.y/16" is compared as the bare address shown on the
  // label.
  EXPECT_EQ(rig.ui().ipLabel->text().toStdString(), granted.substr(0, granted.find('/')));

  other.window->apply_invite(utf8(code));
  EXPECT_EQ(other.ui().codeEdit->text(), code);
  EXPECT_TRUE(other.window->arm_timer().isActive());
  other.ui().btnCreate->click();
  ASSERT_TRUE(process_until([&] { return other.prop(other.ui().codeEdit, "Mode") == "copy"; }));
  EXPECT_EQ(other.ui().codeEdit->text(), code) << "every member is sent the code";
  for (WindowRig* r : {&rig, &other}) {
    ASSERT_TRUE(process_until([&] { return r->ui().countLabel->text() == "2"; }));
  }

  // The owner kicks the guest: two presses; the guest is out and told so.
  other.active = false;
  const std::string guest = other.window->model().text(Field::uid);
  ASSERT_TRUE(process_until([&] { return rig.window->members_panel().row(guest) != nullptr; }));
  // Two presses on the guest's row send the kick through the real module. The guest's room then
  // empties and the owner's count falls to 1.
  rig.window->members_panel().row(guest)->btnKick->click();
  rig.window->members_panel().row(guest)->btnKick->click();
  ASSERT_TRUE(process_until([&] { return other.window->model().text(Field::in_room_id).empty(); }));
  ASSERT_TRUE(process_until([&] { return !other.messages.empty(); }));
  EXPECT_EQ(other.messages.back().body, QStringLiteral("Вас исключили из комнаты"));
  ASSERT_TRUE(process_until([&] { return rig.ui().countLabel->text() == "1"; }));

  rig.ui().btnCreate->click();  // leave
  ASSERT_TRUE(process_until([&] { return rig.window->model().text(Field::in_room_id).empty(); }));
  ASSERT_TRUE(process_until([&] { return rig.badge() == QStringLiteral("В ЛОББИ"); }));
  // The edge process is gone once the owner has left.
  EXPECT_FALSE(rig.edge->has_process()) << "leaving lowers the mesh";
}

}  // namespace
}  // namespace orvane::ui
