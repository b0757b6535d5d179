// What Qt makes of the sheets when they style a widget tree carrying the window's object names
// and dynamic properties: no parse errors, and the colours, shapes and fonts reach the widgets.

#include <gtest/gtest.h>
#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>

#include <array>
#include <memory>

#include "tests/res/catalogue.h"
#include "tests/res/sheets.h"

namespace orvane::test {
namespace {

// The window's widgets by object name, enough of them for every selector of the sheets.
struct Tree {
  // root owns every widget through Qt parenting, so destroying a Tree deletes them all. The raw
  // pointers below do not own anything and are valid only while the Tree lives.
  std::unique_ptr<QWidget> root = std::make_unique<QWidget>();
  QFrame* main_frame;
  QLabel* status;
  QWidget* traffic;
  QWidget* ping;
  QPushButton* create;
  QPushButton* close;
  QPushButton* kick;
  QLineEdit* code;
  QLabel* name;
  QLabel* ip;
  QWidget* users;

  template <class W>
  W* add(QWidget* parent, const char* object_name, QRect geometry = {0, 0, 40, 20}) {
    auto* w = new W(parent);
    w->setObjectName(object_name);
    w->setGeometry(geometry);
    return w;
  }

  Tree() {
    // The root's name matches the QWidget#Main selector.
    root->setObjectName("Main");
    root->resize(321, 400);
    main_frame = add<QFrame>(root.get(), "mainFrame", {0, 0, 321, 111});
    auto* settings = add<QFrame>(root.get(), "settingsFrame", {0, 120, 321, 111});
    auto* about = add<QFrame>(root.get(), "aboutFrame", {0, 240, 321, 111});
    // The role property is set before any sheet is applied, so attribute selectors on it are
    // matched at the first polish.
    for (auto* f : {main_frame, settings, about})
      f->setProperty("role", "card");
    add<QFrame>(main_frame, "chromeBar", {0, 0, 321, 34});
    name = add<QLabel>(main_frame, "nameLabel", {15, 8, 57, 17});
    add<QLabel>(main_frame, "versionLabel", {72, 9, 32, 16});
    add<QPushButton>(main_frame, "btnSettings", {240, 6, 22, 22});
    add<QPushButton>(main_frame, "btnMin", {265, 6, 22, 22});
    close = add<QPushButton>(main_frame, "btnClose", {290, 6, 22, 22});
    add<QFrame>(main_frame, "chromeLine", {0, 34, 321, 1});
    create = add<QPushButton>(main_frame, "btnCreate", {15, 48, 51, 51});
    // Checkable, so the :checked rules apply once setChecked is called.
    create->setCheckable(true);
    ip = add<QLabel>(main_frame, "ipLabel", {85, 45, 141, 26});
    traffic = add<QWidget>(main_frame, "netActivityWidget", {110, 14, 8, 8});
    status = add<QLabel>(main_frame, "statusLabel", {124, 10, 101, 16});
    code = add<QLineEdit>(main_frame, "codeEdit", {85, 72, 141, 26});
    add<QPushButton>(main_frame, "btnCopy", {201, 75, 19, 19});
    users = add<QWidget>(main_frame, "usersIcon", {245, 60, 20, 21});
    add<QLabel>(main_frame, "countLabel", {265, 60, 20, 21});
    add<QPushButton>(main_frame, "btnExpand", {285, 60, 21, 21})->setCheckable(true);
    add<QFrame>(root.get(), "listLine", {0, 111, 321, 1});
    auto* list = add<QListWidget>(root.get(), "membersList", {0, 360, 321, 36});
    // The row is created without a parent. setItemWidget reparents it into the list, which then
    // owns it.
    auto* row = new QWidget;
    row->setObjectName("MemberRow");
    row->resize(321, 36);
    ping = add<QWidget>(row, "pingWidget", {80, 15, 6, 6});
    // Without this attribute a plain QWidget does not paint a style-sheet background, and the ping
    // dot would stay clear.
    ping->setAttribute(Qt::WA_StyledBackground);
    add<QLabel>(row, "rowIp", {100, 9, 91, 18});
    add<QLabel>(row, "pingLabel", {197, 10, 46, 18});
    // The Path property gives the relay rule a widget to match.
    add<QLabel>(row, "pathLabel", {10, 9, 51, 18})->setProperty("Path", "relay");
    add<QLabel>(row, "roleLabel", {253, 9, 50, 18});
    kick = add<QPushButton>(row, "btnKick", {253, 9, 50, 18});
    auto* item = new QListWidgetItem(list);
    item->setSizeHint({0, 36});
    list->setItemWidget(item, row);
    add<QFrame>(settings, "setBar", {0, 0, 321, 34});
    add<QFrame>(settings, "setLine", {0, 34, 321, 1});
    add<QLabel>(settings, "setTitle", {15, 9, 150, 17});
    add<QPushButton>(settings, "btnSetOk", {290, 6, 22, 22});
    add<QLabel>(settings, "setThemeLabel", {20, 40, 52, 18});
    add<QPushButton>(settings, "btnTheme", {80, 40, 34, 18})->setCheckable(true);
    add<QLabel>(settings, "setSkinLabel", {20, 73, 52, 18});
    // Items give the combo box a popup view for the QAbstractItemView rule.
    add<QComboBox>(settings, "skinSelect", {80, 70, 111, 26})->addItems({"Orvane", "Windows XP"});
    add<QPushButton>(settings, "btnAbout", {265, 6, 22, 22});
    add<QFrame>(about, "aboutBar", {0, 0, 321, 34});
    add<QLabel>(about, "aboutTitle", {15, 9, 150, 17});
    add<QPushButton>(about, "btnOk", {290, 6, 22, 22});
    add<QFrame>(about, "aboutLine", {0, 34, 321, 1});
    add<QLabel>(about, "versionLabel_2", {20, 40, 111, 30});
    add<QLabel>(about, "creditsLabel", {25, 70, 131, 34});
    add<QPushButton>(about, "btnDonate", {160, 80, 151, 21});
    add<QPushButton>(about, "btnMailto", {160, 40, 151, 31});
  }

  void apply(const Look& look) {
    // One joined text on the root reaches every descendant. Showing and processing events lets
    // polishing happen before palettes are read or the widget is grabbed.
    root->setStyleSheet(QString::fromStdString(join_look(look)));
    root->show();
    QApplication::processEvents();
  }
};

// Qt does not re-evaluate property selectors when a dynamic property changes; unpolishing and
// polishing makes the style re-read the sheet for this widget.
void set_prop(QWidget* w, const char* name, const QVariant& value) {
  w->setProperty(name, value);
  w->style()->unpolish(w);
  w->style()->polish(w);
}

// The widget alone, without the parent's background, on a clear image.
QImage bare(QWidget* w) {
  QImage img(w->size(), QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  // Empty flags leave out the parent's background, so only the widget's own painting reaches the
  // transparent image.
  w->render(&img, {}, {}, QWidget::RenderFlags());
  return img;
}

bool yellow(const QColor& c) {
  // Hue is in degrees and saturation runs 0 to 255; e.g. #ffc800 has hue 47 and saturation 255.
  return c.alpha() == 255 && c.hsvHue() >= 38 && c.hsvHue() <= 62 && c.hsvSaturation() > 150;
}
bool red(const QColor& c) {
  // Red wraps around hue 0. A grey has hue -1, which passes the hue test but fails the saturation
  // one.
  return c.alpha() == 255 && (c.hsvHue() <= 14 || c.hsvHue() >= 345) && c.hsvSaturation() > 100;
}

struct Messages {
  static QStringList& list() {
    // A function-local static, because the handler is a plain function pointer and cannot capture
    // state.
    static QStringList messages;
    return messages;
  }
  static void handler(QtMsgType, const QMessageLogContext& ctx, const QString& msg) {
    // Missing fonts are expected on a build machine; everything else is collected.
    if (QString(ctx.category ? ctx.category : "").startsWith("qt.qpa.fonts"))
      return;
    list() << msg;
  }
};

TEST(StyleSheetsInQt, ParseAndPaintWithoutComplaint) {
  // For each look, messages are collected while the tree is built, styled, grabbed plain and
  // grabbed again checked and armed, so rules that apply only in those states are parsed too.
  for (const auto& look : kLooks) {
    SCOPED_TRACE(look.skin + "/" + look.theme);
    Messages::list().clear();
    const auto previous = qInstallMessageHandler(&Messages::handler);
    {
      Tree t;
      t.apply(look);
      (void)t.root->grab();
      t.create->setChecked(true);
      set_prop(t.create, "Arm", "lit");
      (void)t.root->grab();
    }
    // The inner block has already destroyed the tree, so messages from teardown are collected
    // before the previous handler is restored.
    qInstallMessageHandler(previous);
    EXPECT_TRUE(Messages::list().isEmpty()) << Messages::list().join("\n").toStdString();
  }
}

// Rows follow kLooks (orvane dark, orvane light, xp dark, xp light); columns follow the states
// named above.
const std::array<std::array<const char*, 5>, 4> kStateColours = {{
    // offline, inLobby, creating, error, inRoom
    {"#e3a44a", "#9b8cff", "#6f9cff", "#ff6b6b", "#35c99a"},
    {"#a56a17", "#5b53c7", "#3566d6", "#c23b30", "#0e8b6a"},
    {"#d9a441", "#b8b8b8", "#ffc073", "#ff6b57", "#f0820a"},
    {"#ffe2ad", "#dcd2ff", "#cfe0ff", "#ffb3ad", "#b6ffcf"},
}};
const std::array<const char*, 4> kCardColours = {"#101319", "#ffffff", "#2b2b2b", "#ece9d8"};
const std::array<std::array<const char*, 3>, 4> kTrafficColours = {{
    // onlyTx, onlyRx, both
    {"#35c99a", "#6f9cff", "#3fc7dc"},
    {"#17a67d", "#4a7ff0", "#0e9fb5"},
    {"#35c99a", "#6f9cff", "#3fc7dc"},
    {"#17a67d", "#4a7ff0", "#0e9fb5"},
}};
const std::array<std::array<const char*, 3>, 4> kPingColours = {{
    {"#35c99a", "#e3a44a", "#ff6b6b"},
    {"#17a67d", "#d08a2a", "#e14b3f"},
    {"#f0820a", "#d9a441", "#c0392b"},
    {"#379626", "#d79b00", "#c02a1e"},
}};

TEST(StyleSheetsInQt, ColoursReachTheWidgets) {
  const char* states[] = {"offline", "inLobby", "creating", "error", "inRoom"};
  const char* buckets[] = {"0-80", "80-160", "160-999"};
  for (std::size_t i = 0; i < kLooks.size(); ++i) {
    SCOPED_TRACE(kLooks[i].skin + "/" + kLooks[i].theme);
    Tree t;
    t.apply(kLooks[i]);

    // (300, 100) lies in the main card below and right of its children, where only the card's
    // background shows.
    EXPECT_EQ(t.main_frame->grab().toImage().pixelColor(300, 100), QColor(kCardColours[i]));

    // Read before any State is set, so each state's colour must differ from what an unset badge
    // shows.
    const QColor neutral_text = t.status->palette().color(QPalette::WindowText);
    for (int s = 0; s < 5; ++s) {
      set_prop(t.status, "State", states[s]);
      EXPECT_EQ(t.status->palette().color(QPalette::WindowText), QColor(kStateColours[i][s])) << states[s];
      EXPECT_NE(neutral_text, QColor(kStateColours[i][s])) << states[s];
    }

    // An empty ping matches none of the bucket rules; (3, 3) is the centre of the 6×6 dot.
    set_prop(t.ping, "ping", "");
    const QColor neutral_dot = bare(t.ping).pixelColor(3, 3);
    for (int b = 0; b < 3; ++b) {
      set_prop(t.ping, "ping", buckets[b]);
      const QColor dot = bare(t.ping).pixelColor(3, 3);
      EXPECT_EQ(dot, QColor(kPingColours[i][b])) << buckets[b];
      EXPECT_NE(dot, neutral_dot) << buckets[b];
    }
    // The dot is round: its corner stays clear.
    EXPECT_LT(bare(t.ping).pixelColor(0, 0).alpha(), 64);

    // The traffic dot is a plain widget the form does not touch: the sheet alone must paint it.
    const char* flows[] = {"onlyTx", "onlyRx", "both"};
    // "off" matches none of the three flow rules, yet the dot must still be painted opaque; (4, 4)
    // is the centre of the 8×8 dot.
    set_prop(t.traffic, "traffic", "off");
    const QColor idle = bare(t.traffic).pixelColor(4, 4);
    EXPECT_EQ(idle.alpha(), 255);
    for (int f = 0; f < 3; ++f) {
      set_prop(t.traffic, "traffic", flows[f]);
      const QColor dot = bare(t.traffic).pixelColor(4, 4);
      EXPECT_EQ(dot, QColor(kTrafficColours[i][f])) << flows[f];
      EXPECT_NE(dot, idle) << flows[f];
    }

    // The armed kick rule must turn the button's text colour red.
    set_prop(t.kick, "Kick", "armed");
    EXPECT_TRUE(red(t.kick->palette().color(QPalette::ButtonText)))
        << t.kick->palette().color(QPalette::ButtonText).name().toStdString();
  }
}

TEST(StyleSheetsInQt, CreateButtonStaysACircleAndArmsYellow) {
  struct State {
    bool checked;
    const char* arm;
    bool armed;
  };
  // Six combinations of checked state and Arm; only a non-empty Arm is expected to make the body
  // yellow.
  const State states[] = {{false, "", false},   {true, "", false},   {false, "dim", true},
                          {false, "lit", true}, {true, "dim", true}, {true, "lit", true}};
  for (const auto& look : kLooks) {
    Tree t;
    t.apply(look);
    QColor dim, lit;
    for (const auto& s : states) {
      SCOPED_TRACE(look.skin + "/" + look.theme + " checked=" + std::to_string(s.checked) + " arm=" + s.arm);
      t.create->setChecked(s.checked);
      set_prop(t.create, "Arm", s.arm);
      const auto img = bare(t.create);
      // On the 51-pixel button the centre is near (25.5, 25.5). Each probe is about 34 pixels
      // away, outside a radius of 25, so any paint there means the shape is not a circle.
      for (QPoint corner : {QPoint(1, 1), QPoint(49, 1), QPoint(1, 49), QPoint(49, 49)})
        EXPECT_EQ(img.pixelColor(corner).alpha(), 0) << "corner painted: not a circle";
      const QColor body = img.pixelColor(25, 47);
      EXPECT_EQ(yellow(body), s.armed) << body.name().toStdString();
      // The checked cases come last, so their colours are the ones kept; dim and lit must still
      // differ.
      if (s.armed)
        (std::string(s.arm) == "dim" ? dim : lit) = body;
    }
    EXPECT_NE(dim, lit);
  }
}

// The users icon is a plain widget too; its picture comes from the sheet, -d by night, -l by day.
TEST(StyleSheetsInQt, UsersIconShowsTheBodyGlyphOfTheTheme) {
  for (const auto& look : kLooks) {
    SCOPED_TRACE(look.skin + "/" + look.theme);
    Tree t;
    t.apply(look);
    // The wanted colour is the stroke of the user glyph for the look's theme.
    const QColor want(look.theme == "dark" ? "#6d7484" : "#9aa0ab");
    const auto img = bare(t.users);
    int opaque = 0, matching = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) {
        const QColor c = img.pixelColor(x, y);
        // Pixels below alpha 250 are antialiased edges and are skipped; every opaque pixel must
        // match within 3 per channel.
        if (c.alpha() < 250)
          continue;
        ++opaque;
        if (std::abs(c.red() - want.red()) <= 3 && std::abs(c.green() - want.green()) <= 3 &&
            std::abs(c.blue() - want.blue()) <= 3)
          ++matching;
      }
    EXPECT_GT(opaque, 5);
    EXPECT_EQ(matching, opaque);
  }
}

TEST(StyleSheetsInQt, CloseButtonIsBareInOrvaneAndARedPlateInXp) {
  for (const auto& look : kLooks) {
    SCOPED_TRACE(look.skin + "/" + look.theme);
    Tree t;
    t.apply(look);
    // (2, 11) is on the left edge at mid-height of the 22×22 button: an XP plate shows red there,
    // while orvane paints nothing.
    const QColor edge = bare(t.close).pixelColor(2, 11);
    if (look.skin == "xp") {
      EXPECT_TRUE(red(edge)) << edge.name().toStdString();
    } else {
      EXPECT_EQ(edge.alpha(), 0);
    }
  }
}

TEST(StyleSheetsInQt, FontsReachTheWidgets) {
  for (const auto& look : kLooks) {
    SCOPED_TRACE(look.skin + "/" + look.theme);
    Tree t;
    t.apply(look);
    const bool xp = look.skin == "xp";
    ASSERT_FALSE(t.name->font().families().isEmpty());
    EXPECT_EQ(t.name->font().families().first(), xp ? "Tahoma" : "Segoe UI Variable Display");
    ASSERT_FALSE(t.ip->font().families().isEmpty());
    EXPECT_EQ(t.ip->font().families().first(), xp ? "Lucida Console" : "Cascadia Mono");
    EXPECT_EQ(t.ip->font().pixelSize(), 17);
    EXPECT_EQ(t.status->font().pixelSize(), 10);
    EXPECT_EQ(t.status->font().letterSpacing(), 1.0);
    EXPECT_EQ(t.status->font().letterSpacingType(), QFont::AbsoluteSpacing);
    // The busy mode must switch the code field to 3-pixel spacing and bold; its 14-pixel size is
    // checked only for XP, matching the sheet rows that allow any px size in orvane.
    set_prop(t.code, "Mode", "busy");
    EXPECT_EQ(t.code->font().letterSpacing(), 3.0);
    EXPECT_TRUE(t.code->font().bold());
    if (xp) {
      EXPECT_EQ(t.code->font().pixelSize(), 14);
    }
  }
}

}  // namespace
}  // namespace orvane::test
