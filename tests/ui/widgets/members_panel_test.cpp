/*
 * Tests MembersPanel, which turns a presence list into one row per member in a QListWidget and
 * reports kicks through a callback given at construction. Scene bundles the list, a log of kicked
 * uids and the panel, so each test builds the panel, feeds it with set_self, set_ping, set_path
 * and update_members, and then inspects the row forms. The own uid never gets a row, an empty room
 * shows a placeholder label, and pings and paths given by uid are kept across rebuilds. Kicking
 * takes two presses on the same row before a timer disarms it.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <optional>
#include <string>
#include <vector>

#include "ui/widgets/members_panel.h"
#include "ui_member_row.h"

namespace orvane::ui {
namespace {

struct Scene {
  QListWidget list;
  std::vector<std::string> kicked;
  // Members are built in declaration order and destroyed in reverse, so the list and the kick log
  // exist before the panel and outlive it. The callback appends each uid the panel reports as
  // kicked.
  MembersPanel panel{&list, [this](const std::string& uid) { kicked.push_back(uid); }};
  Scene() { list.show(); }

  QWidget* row_widget(int i) { return list.itemWidget(list.item(i)); }
  // Looks up the row form by uid through the panel and records a failure naming the uid when there
  // is none.
  Ui::MemberRow& row(const std::string& uid) {
    Ui::MemberRow* r = panel.row(uid);
    EXPECT_NE(r, nullptr) << uid;
    return *r;
  }
  // Fires the disarm timer as its time-out would.
  void disarm_timer_fires() {
    // ASSERT_TRUE returns from this void helper when the timer is not running, so no time-out is
    // faked for a disarmed panel.
    ASSERT_TRUE(panel.disarm_timer().isActive());
    // Emits the timeout signal through the meta-object system, so the test never waits out the
    // real interval. The const_cast is needed because disarm_timer() hands out a const reference.
    QMetaObject::invokeMethod(const_cast<QTimer*>(&panel.disarm_timer()), "timeout");
  }
};

// Builds a Member from uid, address and an optional ping, which is absent unless given.
Member m(const char* uid, const char* ip, std::optional<int> ping = std::nullopt) {
  return {uid, ip, ping};
}

// The placeholder appears only inside a room with no one but yourself: an empty room and a room
// holding only the own record each give one placeholder row, being outside a room gives no rows,
// and one guest gives one ordinary row.
TEST(MembersPanel, PlaceholderStandsForAnEmptyRoomOnly) {
  struct Case {
    const char* name;
    Members members;
    bool in_room;
    int rows;
    bool placeholder;
  };
  const Case cases[] = {
      {"empty room", {}, true, 1, true},
      {"only the own record", {m("me", "100.64.0.1/16")}, true, 1, true},
      {"outside a room", {}, false, 0, false},
      {"one guest", {m("me", "100.64.0.1"), m("g", "100.64.0.2")}, true, 1, false},
  };
  for (const auto& c : cases) {
    Scene s;
    s.panel.set_self("me");
    // update_members returns the number of rows it created, and that number must match the list's
    // count.
    EXPECT_EQ(s.panel.update_members(c.members, "me", c.in_room), c.rows) << c.name;
    ASSERT_EQ(s.list.count(), c.rows) << c.name;
    if (c.rows == 0) {
      continue;
    }
    // The placeholder row uses the same 36-pixel height as a member row.
    EXPECT_EQ(s.list.item(0)->sizeHint().height(), 36) << c.name;
    auto* label = qobject_cast<QLabel*>(s.row_widget(0));
    EXPECT_EQ(label != nullptr, c.placeholder) << c.name;
    if (label != nullptr) {
      EXPECT_EQ(label->text(), QStringLiteral("кроме вас никого"));
      EXPECT_EQ(label->alignment(), Qt::AlignCenter);
      EXPECT_EQ(label->property("role").toString(), QStringLiteral("muted"));
    }
  }
}

// height_for(n) is the row height times n, capped at five rows, so 7 rows give 5 × 36 = 180 while
// 2 rows give 72.
TEST(MembersPanel, RowHeightIsMeasuredAndTheListIsCappedAtFiveRows) {
  Scene s;
  EXPECT_EQ(s.panel.row_height(), 36);
  const std::pair<int, int> heights[] = {{0, 0}, {1, 36}, {2, 72}, {5, 180}, {7, 180}};
  for (const auto& [rows, height] : heights) {
    EXPECT_EQ(s.panel.height_for(rows), height) << rows;
  }
  Members seven;
  for (int i = 0; i < 7; ++i) {
    seven.push_back({"g" + std::to_string(i), "100.64.0." + std::to_string(10 + i), std::nullopt});
  }
  // The own record is appended last and is dropped, so seven rows remain.
  seven.push_back(m("me", "100.64.0.1"));
  s.panel.set_self("me");
  EXPECT_EQ(s.panel.update_members(seven, "me"), 7);
  EXPECT_EQ(s.list.count(), 7);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(s.list.item(i)->sizeHint().height(), 36);
    // Rows keep the order of the presence.
    EXPECT_EQ(s.row_widget(i)->findChild<QLabel*>(QStringLiteral("rowIp"))->text(),
              QString::fromStdString("100.64.0." + std::to_string(10 + i)));
  }
}

TEST(MembersPanel, AddressesArePlainWithoutPrefixLength) {
  Scene s;
  s.panel.update_members({m("a", "100.64.0.3/16"), m("b", ""), m("c", "<b>100.64.0.9"), m("d", "/16")}, "");
  EXPECT_EQ(s.row("a").rowIp->text(), QStringLiteral("100.64.0.3"));
  EXPECT_EQ(s.row("b").rowIp->text(), QStringLiteral("—"));
  EXPECT_EQ(s.row("c").rowIp->text(), QStringLiteral("<b>100.64.0.9"));
  EXPECT_EQ(s.row("c").rowIp->textFormat(), Qt::PlainText);
  EXPECT_EQ(s.row("d").rowIp->text(), QStringLiteral("—"));
}

// ping_text truncates instead of rounding, so 12.9 gives "12 мс" and 1234.99 gives "1234 мс"; an
// absent ping gives an empty string.
TEST(MembersPanel, PingText) {
  const std::pair<std::optional<double>, const char*> cases[] = {
      {0.0, "0 мс"}, {12.9, "12 мс"}, {80.0, "80 мс"}, {1234.99, "1234 мс"}, {std::nullopt, ""}};
  for (const auto& [ms, text] : cases) {
    EXPECT_EQ(MembersPanel::ping_text(ms), QString::fromUtf8(text)) << ms.value_or(-1);
  }
}

TEST(MembersPanel, RememberedPingsWinOverThePresenceAndSurviveRebuilds) {
  Scene s;
  s.panel.set_self("me");
  s.panel.set_ping("early", 42);             // before the row exists
  s.panel.set_ping("silent", std::nullopt);  // did not answer
  s.panel.update_members(
      {m("early", "100.64.0.2", 300), m("silent", "100.64.0.3", 50), m("fresh", "100.64.0.4", 170)}, "me");
  struct Expect {
    const char* uid;
    const char* text;
    const char* bucket;
    const char* tooltip;
  };
  const Expect expected[] = {{"early", "42 мс", "0-80", "хорошее соединение"},
                             {"silent", "", "", "нет данных"},
                             {"fresh", "170 мс", "160-999", "высокий пинг"}};
  for (const auto& e : expected) {
    auto& r = s.row(e.uid);
    EXPECT_EQ(r.pingLabel->text(), QString::fromUtf8(e.text)) << e.uid;
    EXPECT_EQ(r.pingWidget->property("ping").toString(), QString::fromUtf8(e.bucket)) << e.uid;
    EXPECT_EQ(r.pingWidget->toolTip(), QString::fromUtf8(e.tooltip)) << e.uid;
  }

  s.panel.set_ping("fresh", 95.7);  // a shown row updates at once
  EXPECT_EQ(s.row("fresh").pingLabel->text(), QStringLiteral("95 мс"));
  EXPECT_EQ(s.row("fresh").pingWidget->property("ping").toString(), QStringLiteral("80-160"));

  // Another room later: the same uid shows its last known ping, not the record's.
  s.panel.update_members({}, "", false);
  s.panel.update_members({m("fresh", "100.64.0.4", 5)}, "me");
  EXPECT_EQ(s.row("fresh").pingLabel->text(), QStringLiteral("95 мс"));

  s.panel.set_ping("me", 1);  // the own uid never gets a row
  EXPECT_EQ(s.panel.row("me"), nullptr);
}

// A true report shows "P2P" with Path "p2p", a false one shows "RELAY" with "relay". A row with no
// report has empty text and a Path property that is set but empty.
TEST(MembersPanel, PathPillsFollowReportsAndAreEmptyUntilTheFirst) {
  Scene s;
  s.panel.set_path("a", true);
  s.panel.update_members({m("a", "100.64.0.2"), m("b", "100.64.0.3")}, "");
  EXPECT_EQ(s.row("a").pathLabel->text(), QStringLiteral("P2P"));
  EXPECT_EQ(s.row("a").pathLabel->property("Path").toString(), QStringLiteral("p2p"));
  EXPECT_EQ(s.row("b").pathLabel->text(), QString(""));  // never the form's sample
  EXPECT_TRUE(s.row("b").pathLabel->property("Path").isValid());
  EXPECT_EQ(s.row("b").pathLabel->property("Path").toString(), QString(""));

  s.panel.set_path("b", false);
  EXPECT_EQ(s.row("b").pathLabel->text(), QStringLiteral("RELAY"));
  EXPECT_EQ(s.row("b").pathLabel->property("Path").toString(), QStringLiteral("relay"));
  s.panel.set_path("a", false);
  EXPECT_EQ(s.row("a").pathLabel->text(), QStringLiteral("RELAY"));

  s.panel.update_members({m("b", "100.64.0.3")}, "");  // remembered across rebuilds
  EXPECT_EQ(s.row("b").pathLabel->text(), QStringLiteral("RELAY"));
}

// With someone else as owner, the own record is dropped, leaving two rows. Only the owner's row
// carries the role text, and every kick button is hidden.
TEST(MembersPanel, NonOwnerSeesNoKickButtonsAndTheOwnerMark) {
  Scene s;
  s.panel.set_self("me");
  s.panel.update_members({m("boss", "100.64.0.1"), m("me", "100.64.0.2"), m("g", "100.64.0.3")}, "boss");
  EXPECT_EQ(s.list.count(), 2);
  EXPECT_EQ(s.row("boss").roleLabel->text(), QStringLiteral("владелец"));
  EXPECT_EQ(s.row("g").roleLabel->text(), QString(""));
  EXPECT_TRUE(s.row("boss").btnKick->isHidden());
  EXPECT_TRUE(s.row("g").btnKick->isHidden());
}

// The first press arms a row: the button text changes, Kick becomes "armed" and a 3000 ms timer
// starts. Pressing another row moves the arming there. A second press on the armed row calls the
// callback once, restores the button, stops the timer and clears armed().
TEST(MembersPanel, OwnerKicksInTwoPresses) {
  Scene s;
  s.panel.set_self("me");
  s.panel.update_members({m("me", "100.64.0.1"), m("a", "100.64.0.2"), m("b", "100.64.0.3")}, "me");
  // These references stay valid across the clicks because no rebuild happens before the test's
  // last check.
  auto& a = s.row("a");
  auto& b = s.row("b");
  EXPECT_FALSE(a.btnKick->isHidden());
  EXPECT_EQ(a.roleLabel->text(), QString(""));
  EXPECT_EQ(a.btnKick->text(), QStringLiteral("кик"));

  QTest::mouseClick(a.btnKick, Qt::LeftButton);
  EXPECT_EQ(a.btnKick->text(), QStringLiteral("точно?"));
  EXPECT_EQ(a.btnKick->property("Kick").toString(), QStringLiteral("armed"));
  EXPECT_TRUE(s.panel.disarm_timer().isActive());
  EXPECT_EQ(s.panel.disarm_timer().interval(), 3000);
  EXPECT_TRUE(s.kicked.empty());

  QTest::mouseClick(b.btnKick, Qt::LeftButton);  // arming moves to the other row
  EXPECT_EQ(a.btnKick->text(), QStringLiteral("кик"));
  EXPECT_EQ(a.btnKick->property("Kick").toString(), QString(""));
  EXPECT_EQ(b.btnKick->text(), QStringLiteral("точно?"));
  EXPECT_TRUE(s.kicked.empty());

  QTest::mouseClick(b.btnKick, Qt::LeftButton);
  EXPECT_EQ(s.kicked, std::vector<std::string>{"b"});
  EXPECT_EQ(b.btnKick->text(), QStringLiteral("кик"));
  EXPECT_EQ(b.btnKick->property("Kick").toString(), QString(""));
  EXPECT_FALSE(s.panel.disarm_timer().isActive());
  EXPECT_EQ(s.panel.armed(), std::nullopt);
}

// Arming lapses both on the timer's time-out and on any rebuild, even one with identical members,
// so the next press only arms again.
TEST(MembersPanel, ArmedKickLapsesWhenTheTimerFiresOrTheListIsRebuilt) {
  Scene s;
  s.panel.set_self("me");
  const Members members = {m("me", "100.64.0.1"), m("a", "100.64.0.2")};
  s.panel.update_members(members, "me");
  QTest::mouseClick(s.row("a").btnKick, Qt::LeftButton);
  s.disarm_timer_fires();
  EXPECT_EQ(s.row("a").btnKick->text(), QStringLiteral("кик"));
  EXPECT_EQ(s.row("a").btnKick->property("Kick").toString(), QString(""));
  QTest::mouseClick(s.row("a").btnKick, Qt::LeftButton);  // a fresh first press again
  EXPECT_TRUE(s.kicked.empty());
  EXPECT_EQ(s.row("a").btnKick->text(), QStringLiteral("точно?"));

  s.panel.update_members(members, "me");  // a presence between the presses
  EXPECT_EQ(s.panel.armed(), std::nullopt);
  EXPECT_FALSE(s.panel.disarm_timer().isActive());
  QTest::mouseClick(s.row("a").btnKick, Qt::LeftButton);
  EXPECT_TRUE(s.kicked.empty());
}

TEST(MembersPanel, RebuildRemovesTheOldRows) {
  Scene s;
  s.panel.update_members({m("a", "100.64.0.2"), m("b", "100.64.0.3")}, "");
  QPointer<QWidget> old = s.row_widget(0);
  s.panel.update_members({m("c", "100.64.0.4")}, "");
  // Old row widgets are checked only after posted deferred deletes are delivered, so removal
  // through deleteLater passes.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(old.isNull());
  EXPECT_EQ(s.list.count(), 1);
  EXPECT_EQ(s.panel.row("a"), nullptr);
  EXPECT_NE(s.panel.row("c"), nullptr);
}

}  // namespace
}  // namespace orvane::ui
