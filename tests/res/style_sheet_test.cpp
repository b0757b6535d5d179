// The four sheets, read from the compiled-in resources: which value each selector ends up with
// in each look, after the day sheet is layered over its base.

#include <gtest/gtest.h>
#include <QColor>
#include <QFile>
#include <QRegularExpression>

#include <array>
#include <set>

#include "tests/res/catalogue.h"
#include "tests/res/qss_rules.h"
#include "tests/res/sheets.h"

namespace orvane::test {
namespace {

// What one look must give for one selector and property.
struct Expect {
  // kIs compares the normalised value exactly, kHas looks for a substring, and kAbsent requires
  // that no declaration gives a value.
  enum Kind { kIs, kHas, kAbsent } kind;
  std::string text;
};
Expect is(std::string v) {
  return {Expect::kIs, std::move(v)};
}
Expect has(std::string v) {
  return {Expect::kHas, std::move(v)};
}
Expect absent() {
  return {Expect::kAbsent, {}};
}

using Four = std::array<Expect, 4>;  // in the order of kLooks
// The helpers below build four expectations in kLooks order: orvane dark, orvane light, xp dark,
// xp light.
Four all(const Expect& e) {
  return {e, e, e, e};
}
Four by_skin(const Expect& orvane, const Expect& xp) {
  return {orvane, orvane, xp, xp};
}
Four each(const std::string& od, const std::string& ol, const std::string& xd, const std::string& xl) {
  return {is(od), is(ol), is(xd), is(xl)};
}
Four icons(const std::string& od, const std::string& ol, const std::string& xd, const std::string& xl) {
  // E.g. "gear-d" becomes "url(:/icons/gear-d.svg)".
  const auto url = [](const std::string& f) { return "url(:/icons/" + f + ".svg)"; };
  return each(url(od), url(ol), url(xd), url(xl));
}

struct Row {
  std::string selector;
  std::string property;
  Four expect;
};

// Font lists are written as the normalised declaration text, so quoting, commas and order must
// match the sheets exactly.
const std::string kSans = R"("Segoe UI Variable Display", "Segoe UI")";
const std::string kXpSans = R"(Tahoma, "Segoe UI")";
const std::string kMono = R"("Cascadia Mono", Consolas, monospace)";
const std::string kXpMono = R"("Lucida Console", Consolas, monospace)";

// Each selector must be one that a rule lists word for word, since effective does not match a
// widget against broader rules.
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
      {R"(QLabel#statusLabel[State="inRoom"])", "color", each("#35c99a", "#0e8b6a", "#f0820a", "#b6ffcf")},
      {R"(QLabel#statusLabel[State="creating"])", "color", each("#6f9cff", "#3566d6", "#ffc073", "#cfe0ff")},
      {R"(QLabel#statusLabel[State="error"])", "color", each("#ff6b6b", "#c23b30", "#ff6b57", "#ffb3ad")},
      {R"(QLabel#statusLabel[State="offline"])", "color", each("#e3a44a", "#a56a17", "#d9a441", "#ffe2ad")},
      {R"(QLabel#statusLabel[State="inLobby"])", "color", each("#9b8cff", "#5b53c7", "#b8b8b8", "#dcd2ff")},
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
      {"QPushButton#btnExpand", "image", icons("chev-down-d", "chev-down-l", "chev-down-d", "chev-down-l")},
      {"QPushButton#btnExpand:hover", "image",
       icons("chev-down-dh", "chev-down-lh", "chev-down-dh", "chev-down-lh")},
      {"QPushButton#btnExpand:checked", "image", icons("chev-up-d", "chev-up-l", "chev-up-d", "chev-up-l")},
      {"QPushButton#btnExpand:checked:hover", "image",
       icons("chev-up-dh", "chev-up-lh", "chev-up-dh", "chev-up-lh")},
      {"QPushButton#btnTheme", "image", icons("switch-dark", "switch-light", "switch-dark", "switch-light")},
      {"QPushButton#btnCopy", "image", icons("copy-d", "copy-l", "copy-d", "copy-l")},
      {"QPushButton#btnCopy:hover", "image", icons("copy-dh", "copy-lh", "copy-dh", "copy-lh")},
      {"QWidget#usersIcon", "image", icons("user-d", "user-l", "user-d", "user-l")},
      {"QComboBox#skinSelect::down-arrow", "image",
       icons("chev-down-d", "chev-down-l", "chev-down-d", "chev-down-l")},
      // Create button: a circle in every state and skin.
      {"QPushButton#btnCreate", "border-radius", all(is("25px"))},
      {"QPushButton#btnCreate", "image", icons("power-white", "power-white", "power-white", "power-white")},
      {"QPushButton#btnCreate",
       "background-color",
       {has("stop:0 #ff7a55, stop:1 #f0562e"), has("stop:0 #ff7a55, stop:1 #f0562e"),
        has("stop:0 #ffa33d, stop:1 #e2740a"), has("stop:0 #7ec659, stop:1 #379626")}},
      {"QPushButton#btnCreate:hover", "background-color", all(has("qlineargradient("))},
      {"QPushButton#btnCreate:pressed", "background-color", all(has("qlineargradient("))},
      {"QPushButton#btnCreate:checked", "image",
       icons("power-on-d", "power-on-l", "power-xp-on", "power-on-l")},
      {"QPushButton#btnCreate:checked", "border", all(has("2px solid"))},
      {R"(QPushButton#btnCreate[Arm="dim"])", "image",
       icons("power-white", "power-white", "power-white", "power-white")},
      {R"(QPushButton#btnCreate[Arm="lit"])", "image",
       icons("power-white", "power-white", "power-white", "power-white")},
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
      {"QPushButton#btnMailto", "background-color", by_skin(is("transparent"), has("qlineargradient("))},
      {"QPushButton#btnMailto", "border", all(has("1px solid"))},
      {"QComboBox#skinSelect", "border-radius", by_skin(is("9px"), is("3px"))},
      {"QComboBox#skinSelect QAbstractItemView", "selection-background-color",
       each("#ff7a55", "#ff7a55", "#f0820a", "#316ac5")},
  };
  // The three cards.
  for (const char* card : {"QFrame#mainFrame", "QFrame#settingsFrame", "QFrame#aboutFrame"}) {
    // The colour is the same card colour that the Qt test reads from the painted main frame.
    rows.push_back({card, "background-color", each("#101319", "#ffffff", "#2b2b2b", "#ece9d8")});
    rows.push_back({card, "border", all(has("1px solid #"))});
    // XP squares the card's corners with a radius of 0 and then rounds only the top two to 7 px;
    // orvane has no per-corner radius.
    rows.push_back({card, "border-radius", by_skin(is("20px"), is("0px"))});
    rows.push_back({card, "border-top-left-radius", by_skin(absent(), is("7px"))});
    rows.push_back({card, "border-top-right-radius", by_skin(absent(), is("7px"))});
  }
  // Title bars: transparent in orvane, a gradient in XP with the middle colour of its theme.
  for (const char* bar : {"QFrame#chromeBar", "QFrame#setBar", "QFrame#aboutBar"}) {
    rows.push_back(
        {bar,
         "background-color",
         {is("transparent"), is("transparent"), has("stop:0.5 #262626"), has("stop:0.5 #2560bd")}});
    rows.push_back({bar, "border-top-left-radius", by_skin(absent(), is("7px"))});
    rows.push_back({bar, "border-top-right-radius", by_skin(absent(), is("7px"))});
  }
  // Separators; XP hides the ones under its title bars.
  for (const char* line : {"QFrame#chromeLine", "QFrame#aboutLine", "QFrame#setLine"}) {
    rows.push_back({line, "max-height", all(is("1px"))});
    // In XP these separators stay in the sheet but are painted transparent.
    rows.push_back({line, "background-color", by_skin(has("#"), is("transparent"))});
  }
  rows.push_back({"QFrame#listLine", "max-height", all(is("1px"))});
  rows.push_back({"QFrame#listLine", "background-color", all(has("#"))});
  // Icon buttons: bare in orvane; XP puts the title-bar ones on 3 px plates.
  for (const char* b : {"QPushButton#btnSettings", "QPushButton#btnMin", "QPushButton#btnAbout",
                        "QPushButton#btnClose", "QPushButton#btnOk", "QPushButton#btnSetOk"}) {
    // In XP the title-bar buttons get a gradient plate with a 3-pixel radius; orvane leaves them
    // transparent with no radius of their own.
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
    // The hover selector is the base selector with ":hover" appended, as the sheets spell it.
    rows.push_back({std::string(b) + ":hover", "image", icons("close-dh", "close-lh", "close-w", "close-w")});
  }
  return rows;
}

TEST(StyleSheets, EachLookGivesTheListedValues) {
  const auto rows = expected_rows();
  for (std::size_t i = 0; i < kLooks.size(); ++i) {
    const auto& look = kLooks[i];
    SCOPED_TRACE(look.skin + "/" + look.theme);
    // The look's sheets are parsed in order, so effective sees the day rules after the base ones
    // and takes the later value.
    const auto rules = look_rules(look);
    for (const auto& row : rows) {
      SCOPED_TRACE(row.selector + " { " + row.property + " }");
      const auto got = effective(rules, row.selector, row.property);
      const auto& want = row.expect[i];
      switch (want.kind) {
        case Expect::kIs:
          // A missing value is shown as "<absent>", so the failure message says what went wrong.
          EXPECT_EQ(got.value_or("<absent>"), want.text);
          break;
        case Expect::kHas:
          // A missing value becomes an empty string, which contains no non-empty wanted text and
          // so fails.
          EXPECT_NE(got.value_or("").find(want.text), std::string::npos)
              << "got: " << got.value_or("<absent>") << " want it to contain: " << want.text;
          break;
        case Expect::kAbsent:
          // The streamed message is evaluated only when the expectation fails, that is when got
          // holds a value.
          EXPECT_FALSE(got.has_value()) << "got: " << *got;
          break;
      }
    }
  }
}

TEST(StyleSheets, XpTitleBarsUseAFiveStopGradient) {
  // Indices 2 and 3 are the two xp looks in kLooks order.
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
  // Each valued selector is the base with an attribute appended, e.g.
  // QLabel#statusLabel[State="error"].
  const std::vector<Case> cases = {
      {"QLabel#statusLabel",
       "color",
       {R"([State="offline"])", R"([State="inLobby"])", R"([State="creating"])", R"([State="error"])",
        R"([State="inRoom"])"}},
      {"QWidget#pingWidget",
       "background-color",
       {R"([ping="0-80"])", R"([ping="80-160"])", R"([ping="160-999"])"}},
      {"QWidget#netActivityWidget",
       "background-color",
       {R"([traffic="onlyTx"])", R"([traffic="onlyRx"])", R"([traffic="both"])"}},
  };
  for (const auto& look : kLooks) {
    const auto rules = look_rules(look);
    for (const auto& c : cases) {
      SCOPED_TRACE(look.skin + "/" + look.theme + " " + c.base);
      const auto neutral = effective(rules, c.base, c.property);
      // The neutral rule must exist in every look; the valued ones are then compared against it.
      ASSERT_TRUE(neutral.has_value());
      for (const auto& v : c.valued)
        EXPECT_NE(effective(rules, c.base + v, c.property).value_or(""), *neutral) << v;
    }
  }
}

// Mean lightness of the colours written in a value (a plain colour or a gradient's stops).
double lightness(const std::string& value) {
  // Only six-digit hex colours are found. E.g. a gradient with stops #ff7a55 and #f0562e gives the
  // mean of their two HSL lightness values on a 0–255 scale.
  static const QRegularExpression re("#[0-9a-fA-F]{6}");
  double sum = 0;
  int n = 0;
  auto it = re.globalMatch(QString::fromStdString(value));
  while (it.hasNext()) {
    sum += QColor(it.next().captured(0)).lightness();
    ++n;
  }
  EXPECT_GT(n, 0) << "no colour in: " << value;
  // With no colour found it fails and returns 0.
  return n ? sum / n : 0;
}

TEST(StyleSheets, HoverLightensAndPressingDarkens) {
  struct Case {
    std::string normal, state, property;
    bool lighter;
  };
  // Hover must raise the mean lightness and pressing must lower it, compared with the same
  // property in the normal state.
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
  // The capture runs up to the first closing parenthesis, e.g. "url(:/icons/gear-d.svg)" gives
  // ":/icons/gear-d.svg".
  static const QRegularExpression re(R"(url\(([^)]*)\))");
  auto it = re.globalMatch(QString::fromStdString(text));
  while (it.hasNext())
    out.push_back(it.next().captured(1).toStdString());
  return out;
}

TEST(StyleSheets, EveryPictureTheyNameIsCompiledIn) {
  for (const auto& name : kSheets) {
    const auto found = urls(sheet_text(name));
    EXPECT_FALSE(found.empty()) << name;
    for (const auto& u : found) {
      // rfind with position 0 matches only at the start, so this is a prefix test.
      EXPECT_EQ(u.rfind(":/icons/", 0), 0u) << name << ": " << u;
      EXPECT_TRUE(QFile::exists(QString::fromStdString(u))) << name << ": " << u;
    }
  }
}

std::set<std::string> selectors_of(const std::string& sheet) {
  std::set<std::string> out;
  // parse_qss has already split comma lists, so each selector of a list enters the set on its own.
  for (const auto& rule : parse_qss(sheet_text(sheet)))
    out.insert(rule.selectors.begin(), rule.selectors.end());
  return out;
}

// A day rule wins only at equal specificity, so it must repeat a selector of its base exactly.
TEST(StyleSheets, DaySheetsOnlyRepeatSelectorsOfTheirBase) {
  // Each day sheet is paired with the base it is layered over.
  for (const auto& [day, base] : {std::pair{"light", "dark"}, std::pair{"xp-light", "xp-dark"}}) {
    const auto base_selectors = selectors_of(base);
    for (const auto& sel : selectors_of(day))
      EXPECT_TRUE(base_selectors.count(sel)) << day << " selector not in " << base << ": " << sel;
  }
}

TEST(StyleSheets, XpBaseCarriesTheWholeOrvaneBase) {
  const auto dark = parse_qss(sheet_text("dark"));
  const auto xp = parse_qss(sheet_text("xp-dark"));
  // Every selector and property the orvane base declares must get some value from the xp base
  // alone; the values themselves may differ.
  for (const auto& rule : dark)
    for (const auto& sel : rule.selectors)
      for (const auto& [prop, value] : rule.decls)
        EXPECT_TRUE(effective(xp, sel, prop).has_value()) << sel << " { " << prop << " }";
}

// Looks differ only in which sheets are loaded, so no selector may test a Skin or Theme property.
TEST(StyleSheets, NoSelectorTestsSkinOrTheme) {
  for (const auto& name : kSheets)
    for (const auto& sel : selectors_of(name)) {
      EXPECT_EQ(sel.find("[Skin"), std::string::npos) << name << ": " << sel;
      EXPECT_EQ(sel.find("[Theme"), std::string::npos) << name << ": " << sel;
    }
}

}  // namespace
}  // namespace orvane::test
