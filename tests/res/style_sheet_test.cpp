// The four sheets, read from the compiled-in resources: which value each selector ends up with
// in each look (after the day sheet is layered over its base), and what Qt makes of them when
// they style a widget tree carrying the window's object names and dynamic properties.

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <set>

#include "tests/res/catalogue.h"
#include "tests/res/qss_rules.h"

namespace orvane::test {
namespace {

std::string sheet_text(const std::string& name) {
  QFile f(QString::fromStdString(":/qss/" + name + ".qss"));
  EXPECT_TRUE(f.open(QIODevice::ReadOnly | QIODevice::Text)) << name;
  return QString::fromUtf8(f.readAll()).toStdString();
}

std::vector<QssRule> look_rules(const Look& look) {
  std::vector<QssRule> rules;
  for (const auto& s : look.sheets) {
    auto part = parse_qss(sheet_text(s));
    rules.insert(rules.end(), part.begin(), part.end());
  }
  return rules;
}

// What one look must give for one selector and property.
struct Expect {
  enum Kind { kIs, kHas, kAbsent } kind;
  std::string text;
};
Expect is(std::string v) { return {Expect::kIs, std::move(v)}; }
Expect has(std::string v) { return {Expect::kHas, std::move(v)}; }
Expect absent() { return {Expect::kAbsent, {}}; }

using Four = std::array<Expect, 4>;  // in the order of kLooks
Four all(const Expect& e) { return {e, e, e, e}; }
Four by_skin(const Expect& orvane, const Expect& xp) { return {orvane, orvane, xp, xp}; }
Four each(const std::string& od, const std::string& ol, const std::string& xd,
          const std::string& xl) {
  return {is(od), is(ol), is(xd), is(xl)};
}
Four icons(const std::string& od, const std::string& ol, const std::string& xd,
           const std::string& xl) {
  const auto url = [](const std::string& f) { return "url(:/icons/" + f + ".svg)"; };
  return each(url(od), url(ol), url(xd), url(xl));
}

struct Row {
  std::string selector;
  std::string property;
  Four expect;
};

const std::string kSans = R"("Segoe UI Variable Display", "Segoe UI")";
const std::string kXpSans = R"(Tahoma, "Segoe UI")";
const std::string kMono = R"("Cascadia Mono", Consolas, monospace)";
const std::string kXpMono = R"("Lucida Console", Consolas, monospace)";

std::vector<Row> expected_rows() {
  std::vector<Row> rows = {
      {"QWidget#Main", "background-color", all(is("transparent"))},
      // Every label: transparent, borderless, the skin's font.
      {"QLabel", "background-color", all(is("transparent"))},
      {"QLabel", "border", all(is("none"))},
      {"QLabel", "font-family", by_skin(is(kSans), is(kXpSans))},
      {"QPushButton", "font-family", by_skin(is(kSans), is(kXpSans))},
      {"QComboBox", "font-family", by_skin(is(kSans), is(kXpSans))},
      {"QLabel#nameLabel", "font-size", all(is("13px"))},
      {"QLabel#nameLabel", "font-weight", all(is("600"))},
      {"QLabel#versionLabel", "font-size", all(is("11px"))},
      {"QLabel#ipLabel", "font-size", all(is("17px"))},
      {"QLabel#ipLabel", "font-family", by_skin(is(kMono), is(kXpMono))},
      {"QLabel#countLabel", "font-size", all(is("11px"))},
      {"QLabel#countLabel", "font-weight", all(is("bold"))},
      // Status badge.
      {"QLabel#statusLabel", "font-size", all(is("10px"))},
      {"QLabel#statusLabel", "font-weight", all(is("bold"))},
      {"QLabel#statusLabel", "letter-spacing", all(is("1px"))},
      {"QLabel#statusLabel", "background-color", all(is("transparent"))},
      {R"(QLabel#statusLabel[State="inRoom"])", "color",
       each("#35c99a", "#0e8b6a", "#f0820a", "#b6ffcf")},
      {R"(QLabel#statusLabel[State="creating"])", "color",
       each("#6f9cff", "#3566d6", "#ffc073", "#cfe0ff")},
      {R"(QLabel#statusLabel[State="error"])", "color",
       each("#ff6b6b", "#c23b30", "#ff6b57", "#ffb3ad")},
      {R"(QLabel#statusLabel[State="offline"])", "color",
       each("#e3a44a", "#a56a17", "#d9a441", "#ffe2ad")},
      {R"(QLabel#statusLabel[State="inLobby"])", "color",
       each("#9b8cff", "#5b53c7", "#b8b8b8", "#dcd2ff")},
      // Traffic dot.
      {"QWidget#netActivityWidget", "border-radius", all(is("4px"))},
      {"QWidget#netActivityWidget", "min-width", all(is("8px"))},
      {"QWidget#netActivityWidget", "max-height", all(is("8px"))},
      {R"(QWidget#netActivityWidget[traffic="onlyTx"])", "background-color",
       each("#35c99a", "#17a67d", "#35c99a", "#17a67d")},
      {R"(QWidget#netActivityWidget[traffic="onlyRx"])", "background-color",
       each("#6f9cff", "#4a7ff0", "#6f9cff", "#4a7ff0")},
      {R"(QWidget#netActivityWidget[traffic="both"])", "background-color",
       each("#3fc7dc", "#0e9fb5", "#3fc7dc", "#0e9fb5")},
      // Code field.
      {"QLineEdit#codeEdit", "font-family", by_skin(is(kMono), is(kXpMono))},
      {"QLineEdit#codeEdit", "font-weight", all(is("bold"))},
      {"QLineEdit#codeEdit", "padding-left", all(is("11px"))},
      {"QLineEdit#codeEdit", "padding-right", all(is("11px"))},
      {"QLineEdit#codeEdit", "border-radius", by_skin(is("9px"), is("2px"))},
      {"QLineEdit#codeEdit", "font-size", by_skin(has("px"), is("14px"))},
      {R"(QLineEdit#codeEdit[Mode="busy"])", "letter-spacing", all(is("3px"))},
      {R"(QLineEdit#codeEdit[Mode="copy"])", "letter-spacing", all(is("3px"))},
      {R"(QLineEdit#codeEdit[Mode="update"])", "letter-spacing", all(is("1px"))},
      {R"(QLineEdit#codeEdit[Mode="idle"])", "letter-spacing", all(absent())},
      // Glyphs: -d/-dh by night, -l/-lh by day, white title-bar glyphs in XP.
      {"QPushButton#btnSettings", "image", icons("gear-d", "gear-l", "gear-w", "gear-w")},
      {"QPushButton#btnSettings:hover", "image", icons("gear-dh", "gear-lh", "gear-w", "gear-w")},
      {"QPushButton#btnMin", "image", icons("min-d", "min-l", "min-w", "min-w")},
      {"QPushButton#btnMin:hover", "image", icons("min-dh", "min-lh", "min-w", "min-w")},
      {"QPushButton#btnAbout", "image", icons("info-d", "info-l", "info-w", "info-w")},
      {"QPushButton#btnAbout:hover", "image", icons("info-dh", "info-lh", "info-w", "info-w")},
      {"QPushButton#btnExpand", "image",
       icons("chev-down-d", "chev-down-l", "chev-down-d", "chev-down-l")},
      {"QPushButton#btnExpand:hover", "image",
       icons("chev-down-dh", "chev-down-lh", "chev-down-dh", "chev-down-lh")},
      {"QPushButton#btnExpand:checked", "image",
       icons("chev-up-d", "chev-up-l", "chev-up-d", "chev-up-l")},
      {"QPushButton#btnExpand:checked:hover", "image",
       icons("chev-up-dh", "chev-up-lh", "chev-up-dh", "chev-up-lh")},
      {"QPushButton#btnTheme", "image",
       icons("switch-dark", "switch-light", "switch-dark", "switch-light")},
      {"QPushButton#btnCopy", "image", icons("copy-d", "copy-l", "copy-d", "copy-l")},
      {"QPushButton#btnCopy:hover", "image", icons("copy-dh", "copy-lh", "copy-dh", "copy-lh")},
      {"QWidget#usersIcon", "image", icons("user-d", "user-l", "user-d", "user-l")},
      {"QComboBox#skinSelect::down-arrow", "image",
       icons("chev-down-d", "chev-down-l", "chev-down-d", "chev-down-l")},
      // Create button: a circle in every state and skin.
      {"QPushButton#btnCreate", "border-radius", all(is("25px"))},
      {"QPushButton#btnCreate", "image", icons("power-white", "power-white", "power-white",
                                               "power-white")},
      {"QPushButton#btnCreate", "background-color",
       {has("stop:0 #ff7a55, stop:1 #f0562e"), has("stop:0 #ff7a55, stop:1 #f0562e"),
        has("stop:0 #ffa33d, stop:1 #e2740a"), has("stop:0 #7ec659, stop:1 #379626")}},
      {"QPushButton#btnCreate:hover", "background-color", all(has("qlineargradient("))},
      {"QPushButton#btnCreate:pressed", "background-color", all(has("qlineargradient("))},
      {"QPushButton#btnCreate:checked", "image",
       icons("power-on-d", "power-on-l", "power-xp-on", "power-on-l")},
      {"QPushButton#btnCreate:checked", "border", all(has("2px solid"))},
      {R"(QPushButton#btnCreate[Arm="dim"])", "image", icons("power-white", "power-white",
                                                             "power-white", "power-white")},
      {R"(QPushButton#btnCreate[Arm="lit"])", "image", icons("power-white", "power-white",
                                                             "power-white", "power-white")},
      // Members list and its scroll bar.
      {"QListWidget#membersList", "background-color", all(is("transparent"))},
      {"QListWidget#membersList", "border", all(is("none"))},
      {"QListWidget#membersList", "outline", all(is("none"))},
      {"QListWidget#membersList QScrollBar:vertical", "width", all(is("6px"))},
      {"QListWidget#membersList QScrollBar::handle:vertical", "border-radius", all(is("3px"))},
      {"QListWidget#membersList QScrollBar::handle:vertical", "min-height", all(is("20px"))},
      {"QListWidget#membersList QScrollBar::add-line:vertical", "height", all(is("0px"))},
      {"QListWidget#membersList QScrollBar::sub-line:vertical", "height", all(is("0px"))},
      // Member row.
      {"QLabel#rowIp", "font-family", by_skin(is(kMono), is(kXpMono))},
      {"QLabel#rowIp", "font-size", all(is("13px"))},
      {"QLabel#pingLabel", "font-size", all(is("11px"))},
      {"QLabel#pingLabel", "font-family", by_skin(is(kMono), is(kXpMono))},
      {"QLabel#roleLabel", "font-size", all(is("10px"))},
      {"QLabel#pathLabel", "font-size", all(is("9px"))},
      {"QLabel#pathLabel", "font-weight", all(is("bold"))},
      {"QLabel#pathLabel", "letter-spacing", all(is("1px"))},
      {"QLabel#pathLabel", "border-radius", all(is("7px"))},
      {"QLabel#pathLabel", "background-color", all(is("transparent"))},
      {R"(QLabel#pathLabel[Path="p2p"])", "background-color", all(has("#"))},
      {R"(QLabel#pathLabel[Path="relay"])", "background-color", all(has("#"))},
      {"QWidget#pingWidget", "border-radius", all(is("3px"))},
      {"QWidget#pingWidget", "min-width", all(is("6px"))},
      {"QWidget#pingWidget", "max-height", all(is("6px"))},
      {R"(QWidget#pingWidget[ping="0-80"])", "background-color",
       each("#35c99a", "#17a67d", "#f0820a", "#379626")},
      {R"(QWidget#pingWidget[ping="80-160"])", "background-color",
       each("#e3a44a", "#d08a2a", "#d9a441", "#d79b00")},
      {R"(QWidget#pingWidget[ping="160-999"])", "background-color",
       each("#ff6b6b", "#e14b3f", "#c0392b", "#c02a1e")},
      {"QPushButton#btnKick", "font-size", all(is("11px"))},
      {"QPushButton#btnKick", "font-weight", all(is("600"))},
      {"QPushButton#btnKick", "background-color", all(is("transparent"))},
      {"QPushButton#btnKick:hover", "color", all(has("#"))},
      // Settings and about.
      {"QLabel#aboutTitle", "font-size", all(is("13px"))},
      {"QLabel#setTitle", "font-weight", all(is("600"))},
      {"QLabel#versionLabel_2", "font-size", all(is("13px"))},
      {"QLabel#versionLabel_2", "font-family", by_skin(is(kMono), is(kXpMono))},
      {"QLabel#creditsLabel", "font-size", all(is("11px"))},
      {"QLabel#setThemeLabel", "font-size", all(is("12px"))},
      {"QLabel#setSkinLabel", "font-size", all(is("12px"))},
      {"QPushButton#btnDonate", "border-radius", by_skin(is("9px"), is("3px"))},
      {"QPushButton#btnMailto", "border-radius", by_skin(is("9px"), is("3px"))},
      {"QPushButton#btnDonate", "background-color", by_skin(has("#"), has("qlineargradient("))},
      {"QPushButton#btnMailto", "background-color",
       by_skin(is("transparent"), has("qlineargradient("))},
      {"QPushButton#btnMailto", "border", all(has("1px solid"))},
      {"QComboBox#skinSelect", "border-radius", by_skin(is("9px"), is("3px"))},
      {"QComboBox#skinSelect QAbstractItemView", "selection-background-color",
       each("#ff7a55", "#ff7a55", "#f0820a", "#316ac5")},
  };
  // The three cards.
  for (const char* card : {"QFrame#mainFrame", "QFrame#settingsFrame", "QFrame#aboutFrame"}) {
    rows.push_back({card, "background-color", each("#101319", "#ffffff", "#2b2b2b", "#ece9d8")});
    rows.push_back({card, "border", all(has("1px solid #"))});
    rows.push_back({card, "border-radius", by_skin(is("20px"), is("0px"))});
    rows.push_back({card, "border-top-left-radius", by_skin(absent(), is("7px"))});
    rows.push_back({card, "border-top-right-radius", by_skin(absent(), is("7px"))});
  }
  // Title bars: transparent in orvane, a gradient in XP with the middle colour of its theme.
  for (const char* bar : {"QFrame#chromeBar", "QFrame#setBar", "QFrame#aboutBar"}) {
    rows.push_back({bar, "background-color", {is("transparent"), is("transparent"),
                                              has("stop:0.5 #262626"), has("stop:0.5 #2560bd")}});
    rows.push_back({bar, "border-top-left-radius", by_skin(absent(), is("7px"))});
    rows.push_back({bar, "border-top-right-radius", by_skin(absent(), is("7px"))});
  }
  // Separators; XP hides the ones under its title bars.
  for (const char* line : {"QFrame#chromeLine", "QFrame#aboutLine", "QFrame#setLine"}) {
    rows.push_back({line, "max-height", all(is("1px"))});
    rows.push_back({line, "background-color", by_skin(has("#"), is("transparent"))});
  }
  rows.push_back({"QFrame#listLine", "max-height", all(is("1px"))});
  rows.push_back({"QFrame#listLine", "background-color", all(has("#"))});
  // Icon buttons: bare in orvane; XP puts the title-bar ones on 3 px plates.
  for (const char* b : {"QPushButton#btnSettings", "QPushButton#btnMin", "QPushButton#btnAbout",
                        "QPushButton#btnClose", "QPushButton#btnOk", "QPushButton#btnSetOk"}) {
    rows.push_back({b, "background-color", by_skin(is("transparent"), has("qlineargradient("))});
    rows.push_back({b, "border-radius", by_skin(absent(), is("3px"))});
  }
  for (const char* b : {"QPushButton#btnExpand", "QPushButton#btnTheme", "QPushButton#btnCopy"}) {
    rows.push_back({b, "background-color", all(is("transparent"))});
    rows.push_back({b, "border", all(is("none"))});
    rows.push_back({b, "padding", all(is("0px"))});
  }
  for (const char* b : {"QPushButton#btnClose", "QPushButton#btnOk", "QPushButton#btnSetOk"}) {
    rows.push_back({b, "image", icons("close-d", "close-l", "close-w", "close-w")});
    rows.push_back({std::string(b) + ":hover", "image",
                    icons("close-dh", "close-lh", "close-w", "close-w")});
  }
  return rows;
}

TEST(StyleSheets, EachLookGivesTheListedValues) {
  const auto rows = expected_rows();
  for (std::size_t i = 0; i < kLooks.size(); ++i) {
    const auto& look = kLooks[i];
    SCOPED_TRACE(look.skin + "/" + look.theme);
    const auto rules = look_rules(look);
    for (const auto& row : rows) {
      SCOPED_TRACE(row.selector + " { " + row.property + " }");
      const auto got = effective(rules, row.selector, row.property);
      const auto& want = row.expect[i];
      switch (want.kind) {
        case Expect::kIs:
          EXPECT_EQ(got.value_or("<absent>"), want.text);
          break;
        case Expect::kHas:
          EXPECT_NE(got.value_or("").find(want.text), std::string::npos)
              << "got: " << got.value_or("<absent>") << " want it to contain: " << want.text;
          break;
        case Expect::kAbsent:
          EXPECT_FALSE(got.has_value()) << "got: " << *got;
          break;
      }
    }
  }
}

TEST(StyleSheets, XpTitleBarsUseAFiveStopGradient) {
  for (std::size_t i : {2u, 3u}) {
    const auto rules = look_rules(kLooks[i]);
    const auto bar = effective(rules, "QFrame#chromeBar", "background-color").value_or("");
    const QString text = QString::fromStdString(bar);
    EXPECT_EQ(text.count("stop:"), 5) << bar;
  }
}

TEST(StyleSheets, NeutralBadgeAndDotsDifferFromEveryValue) {
  struct Case {
    std::string base, property;
    std::vector<std::string> valued;
  };
  const std::vector<Case> cases = {
      {"QLabel#statusLabel", "color",
       {R"([State="offline"])", R"([State="inLobby"])", R"([State="creating"])",
        R"([State="error"])", R"([State="inRoom"])"}},
      {"QWidget#pingWidget", "background-color",
       {R"([ping="0-80"])", R"([ping="80-160"])", R"([ping="160-999"])"}},
      {"QWidget#netActivityWidget", "background-color",
       {R"([traffic="onlyTx"])", R"([traffic="onlyRx"])", R"([traffic="both"])"}},
  };
  for (const auto& look : kLooks) {
    const auto rules = look_rules(look);
    for (const auto& c : cases) {
      SCOPED_TRACE(look.skin + "/" + look.theme + " " + c.base);
      const auto neutral = effective(rules, c.base, c.property);
      ASSERT_TRUE(neutral.has_value());
      for (const auto& v : c.valued)
        EXPECT_NE(effective(rules, c.base + v, c.property).value_or(""), *neutral) << v;
    }
  }
}

// Mean lightness of the colours written in a value (a plain colour or a gradient's stops).
double lightness(const std::string& value) {
  static const QRegularExpression re("#[0-9a-fA-F]{6}");
  double sum = 0;
  int n = 0;
  auto it = re.globalMatch(QString::fromStdString(value));
  while (it.hasNext()) {
    sum += QColor(it.next().captured(0)).lightness();
    ++n;
  }
  EXPECT_GT(n, 0) << "no colour in: " << value;
  return n ? sum / n : 0;
}

TEST(StyleSheets, HoverLightensAndPressingDarkens) {
  struct Case {
    std::string normal, state, property;
    bool lighter;
  };
  const std::vector<Case> cases = {
      {"QPushButton#btnCreate", "QPushButton#btnCreate:hover", "background-color", true},
      {"QPushButton#btnCreate", "QPushButton#btnCreate:pressed", "background-color", false},
      {"QComboBox#skinSelect", "QComboBox#skinSelect:hover", "background-color", true},
      {"QPushButton#btnKick", "QPushButton#btnKick:hover", "color", true},
  };
  for (const auto& look : kLooks) {
    const auto rules = look_rules(look);
    for (const auto& c : cases) {
      SCOPED_TRACE(look.skin + "/" + look.theme + " " + c.state);
      const double normal = lightness(effective(rules, c.normal, c.property).value_or(""));
      const double state = lightness(effective(rules, c.state, c.property).value_or(""));
      if (c.lighter) {
        EXPECT_GT(state, normal);
      } else {
        EXPECT_LT(state, normal);
      }
    }
  }
}

std::vector<std::string> urls(const std::string& text) {
  std::vector<std::string> out;
  static const QRegularExpression re(R"(url\(([^)]*)\))");
  auto it = re.globalMatch(QString::fromStdString(text));
  while (it.hasNext()) out.push_back(it.next().captured(1).toStdString());
  return out;
}

TEST(StyleSheets, EveryPictureTheyNameIsCompiledIn) {
  for (const auto& name : kSheets) {
    const auto found = urls(sheet_text(name));
    EXPECT_FALSE(found.empty()) << name;
    for (const auto& u : found) {
      EXPECT_EQ(u.rfind(":/icons/", 0), 0u) << name << ": " << u;
      EXPECT_TRUE(QFile::exists(QString::fromStdString(u))) << name << ": " << u;
    }
  }
}

std::set<std::string> selectors_of(const std::string& sheet) {
  std::set<std::string> out;
  for (const auto& rule : parse_qss(sheet_text(sheet)))
    out.insert(rule.selectors.begin(), rule.selectors.end());
  return out;
}

// A day rule wins only at equal specificity, so it must repeat a selector of its base exactly.
TEST(StyleSheets, DaySheetsOnlyRepeatSelectorsOfTheirBase) {
  for (const auto& [day, base] : {std::pair{"light", "dark"}, std::pair{"xp-light", "xp-dark"}}) {
    const auto base_selectors = selectors_of(base);
    for (const auto& sel : selectors_of(day))
      EXPECT_TRUE(base_selectors.count(sel)) << day << " selector not in " << base << ": " << sel;
  }
}

TEST(StyleSheets, XpBaseCarriesTheWholeOrvaneBase) {
  const auto dark = parse_qss(sheet_text("dark"));
  const auto xp = parse_qss(sheet_text("xp-dark"));
  for (const auto& rule : dark)
    for (const auto& sel : rule.selectors)
      for (const auto& [prop, value] : rule.decls)
        EXPECT_TRUE(effective(xp, sel, prop).has_value()) << sel << " { " << prop << " }";
}

TEST(StyleSheets, NoSelectorTestsSkinOrTheme) {
  for (const auto& name : kSheets)
    for (const auto& sel : selectors_of(name)) {
      EXPECT_EQ(sel.find("[Skin"), std::string::npos) << name << ": " << sel;
      EXPECT_EQ(sel.find("[Theme"), std::string::npos) << name << ": " << sel;
    }
}

// ---- what Qt makes of the sheets ------------------------------------------------------------

std::string join_look(const Look& look) {
  std::string text;
  for (const auto& s : look.sheets) text += sheet_text(s) + "\n";
  return text;
}

// The window's widgets by object name, enough of them for every selector of the sheets.
struct Tree {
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

  template <class W>
  W* add(QWidget* parent, const char* object_name, QRect geometry = {0, 0, 40, 20}) {
    auto* w = new W(parent);
    w->setObjectName(object_name);
    w->setGeometry(geometry);
    return w;
  }

  Tree() {
    root->setObjectName("Main");
    root->resize(321, 400);
    main_frame = add<QFrame>(root.get(), "mainFrame", {0, 0, 321, 111});
    auto* settings = add<QFrame>(root.get(), "settingsFrame", {0, 120, 321, 111});
    auto* about = add<QFrame>(root.get(), "aboutFrame", {0, 240, 321, 111});
    for (auto* f : {main_frame, settings, about}) f->setProperty("role", "card");
    add<QFrame>(main_frame, "chromeBar", {0, 0, 321, 34});
    name = add<QLabel>(main_frame, "nameLabel", {15, 8, 57, 17});
    add<QLabel>(main_frame, "versionLabel", {72, 9, 32, 16});
    add<QPushButton>(main_frame, "btnSettings", {240, 6, 22, 22});
    add<QPushButton>(main_frame, "btnMin", {265, 6, 22, 22});
    close = add<QPushButton>(main_frame, "btnClose", {290, 6, 22, 22});
    add<QFrame>(main_frame, "chromeLine", {0, 34, 321, 1});
    create = add<QPushButton>(main_frame, "btnCreate", {15, 48, 51, 51});
    create->setCheckable(true);
    ip = add<QLabel>(main_frame, "ipLabel", {85, 45, 141, 26});
    traffic = add<QWidget>(main_frame, "netActivityWidget", {110, 14, 8, 8});
    status = add<QLabel>(main_frame, "statusLabel", {124, 10, 101, 16});
    code = add<QLineEdit>(main_frame, "codeEdit", {85, 72, 141, 26});
    add<QPushButton>(main_frame, "btnCopy", {201, 75, 19, 19});
    add<QWidget>(main_frame, "usersIcon", {245, 60, 20, 21});
    add<QLabel>(main_frame, "countLabel", {265, 60, 20, 21});
    add<QPushButton>(main_frame, "btnExpand", {285, 60, 21, 21})->setCheckable(true);
    add<QFrame>(root.get(), "listLine", {0, 111, 321, 1});
    auto* list = add<QListWidget>(root.get(), "membersList", {0, 360, 321, 36});
    auto* row = new QWidget;
    row->setObjectName("MemberRow");
    row->resize(321, 36);
    ping = add<QWidget>(row, "pingWidget", {80, 15, 6, 6});
    ping->setAttribute(Qt::WA_StyledBackground);
    add<QLabel>(row, "rowIp", {100, 9, 91, 18});
    add<QLabel>(row, "pingLabel", {197, 10, 46, 18});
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
    root->setStyleSheet(QString::fromStdString(join_look(look)));
    root->show();
    QApplication::processEvents();
  }
};

void set_prop(QWidget* w, const char* name, const QVariant& value) {
  w->setProperty(name, value);
  w->style()->unpolish(w);
  w->style()->polish(w);
}

// The widget alone, without the parent's background, on a clear image.
QImage bare(QWidget* w) {
  QImage img(w->size(), QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  w->render(&img, {}, {}, QWidget::RenderFlags());
  return img;
}

bool yellow(const QColor& c) {
  return c.alpha() == 255 && c.hsvHue() >= 38 && c.hsvHue() <= 62 && c.hsvSaturation() > 150;
}
bool red(const QColor& c) {
  return c.alpha() == 255 && (c.hsvHue() <= 14 || c.hsvHue() >= 345) && c.hsvSaturation() > 100;
}

struct Messages {
  static QStringList& list() {
    static QStringList messages;
    return messages;
  }
  static void handler(QtMsgType, const QMessageLogContext& ctx, const QString& msg) {
    // Missing fonts are expected on a build machine; everything else is collected.
    if (QString(ctx.category ? ctx.category : "").startsWith("qt.qpa.fonts")) return;
    list() << msg;
  }
};

TEST(StyleSheetsInQt, ParseAndPaintWithoutComplaint) {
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
    qInstallMessageHandler(previous);
    EXPECT_TRUE(Messages::list().isEmpty()) << Messages::list().join("\n").toStdString();
  }
}

const std::array<std::array<const char*, 5>, 4> kStateColours = {{
    // offline, inLobby, creating, error, inRoom
    {"#e3a44a", "#9b8cff", "#6f9cff", "#ff6b6b", "#35c99a"},
    {"#a56a17", "#5b53c7", "#3566d6", "#c23b30", "#0e8b6a"},
    {"#d9a441", "#b8b8b8", "#ffc073", "#ff6b57", "#f0820a"},
    {"#ffe2ad", "#dcd2ff", "#cfe0ff", "#ffb3ad", "#b6ffcf"},
}};
const std::array<const char*, 4> kCardColours = {"#101319", "#ffffff", "#2b2b2b", "#ece9d8"};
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

    EXPECT_EQ(t.main_frame->grab().toImage().pixelColor(300, 100), QColor(kCardColours[i]));

    const QColor neutral_text = t.status->palette().color(QPalette::WindowText);
    for (int s = 0; s < 5; ++s) {
      set_prop(t.status, "State", states[s]);
      EXPECT_EQ(t.status->palette().color(QPalette::WindowText), QColor(kStateColours[i][s]))
          << states[s];
      EXPECT_NE(neutral_text, QColor(kStateColours[i][s])) << states[s];
    }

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
  const State states[] = {{false, "", false},    {true, "", false},    {false, "dim", true},
                          {false, "lit", true}, {true, "dim", true}, {true, "lit", true}};
  for (const auto& look : kLooks) {
    Tree t;
    t.apply(look);
    QColor dim, lit;
    for (const auto& s : states) {
      SCOPED_TRACE(look.skin + "/" + look.theme + " checked=" + std::to_string(s.checked) +
                   " arm=" + s.arm);
      t.create->setChecked(s.checked);
      set_prop(t.create, "Arm", s.arm);
      const auto img = bare(t.create);
      for (QPoint corner : {QPoint(1, 1), QPoint(49, 1), QPoint(1, 49), QPoint(49, 49)})
        EXPECT_EQ(img.pixelColor(corner).alpha(), 0) << "corner painted: not a circle";
      const QColor body = img.pixelColor(25, 47);
      EXPECT_EQ(yellow(body), s.armed) << body.name().toStdString();
      if (s.armed) (std::string(s.arm) == "dim" ? dim : lit) = body;
    }
    EXPECT_NE(dim, lit);
  }
}

TEST(StyleSheetsInQt, CloseButtonIsBareInOrvaneAndARedPlateInXp) {
  for (const auto& look : kLooks) {
    SCOPED_TRACE(look.skin + "/" + look.theme);
    Tree t;
    t.apply(look);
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
