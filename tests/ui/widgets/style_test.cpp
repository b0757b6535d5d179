/*
 * Tests the style helpers. qss_chain maps a skin and theme to an ordered list of sheet names, and
 * apply_style replaces the root's style sheet with those sheets joined by newlines and records the
 * applied skin and theme as properties. set_theme and set_skin each change one half and keep the
 * other from those properties. SheetCache reads sheets from a path prefix, keeps each sheet once
 * read, and reports and retries one that is missing. The last test checks the compiled-in sheets
 * and the window icon.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QWidget>

#include "ui/widgets/frameless.h"
#include "ui/widgets/style.h"
#include "ui_main.h"

namespace orvane::ui {
namespace {

// Reads a sheet from the test resources, flagging a failure when it cannot be opened.
QString resource_text(const QString& name) {
  QFile file(QStringLiteral(":/test-qss/") + name + QStringLiteral(".qss"));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text)) << name.toStdString();
  return QString::fromUtf8(file.readAll());
}

// Joins sheets with newlines, the same form that apply_style is expected to produce.
QString joined(const QStringList& names) {
  QStringList texts;
  for (const auto& n : names) {
    texts << resource_text(n);
  }
  return texts.join(QLatin1Char('\n'));
}

// A light theme stacks its sheet on the dark base, so the later rules win. An unknown theme falls
// back to dark and an unknown skin to orvane, so "aqua/light" becomes orvane/light and empty names
// become orvane/dark.
TEST(ApplyStyle, ComposesTheChainForEachSkinAndTheme) {
  struct Case {
    const char* skin;
    const char* theme;
    const char* applied_skin;
    const char* applied_theme;
    QStringList sheets;
  };
  const Case cases[] = {
      {"orvane", "dark", "orvane", "dark", {"dark"}},
      {"orvane", "light", "orvane", "light", {"dark", "light"}},
      {"xp", "dark", "xp", "dark", {"xp-dark"}},
      {"xp", "light", "xp", "light", {"xp-dark", "xp-light"}},
      {"xp", "sepia", "xp", "dark", {"xp-dark"}},
      {"aqua", "light", "orvane", "light", {"dark", "light"}},
      {"", "", "orvane", "dark", {"dark"}},
  };
  SheetCache sheets(QStringLiteral(":/test-qss/"));
  for (const auto& c : cases) {
    QWidget root;
    // The preset sheet proves that apply_style replaces the style sheet rather than appending to
    // it.
    root.setStyleSheet(QStringLiteral("/* from the form */ QLabel { color: red; }"));
    apply_style(&root, QString::fromUtf8(c.skin), QString::fromUtf8(c.theme), sheets);
    EXPECT_EQ(qss_chain(QString::fromUtf8(c.skin), QString::fromUtf8(c.theme)), c.sheets)
        << c.skin << "/" << c.theme;
    EXPECT_EQ(root.styleSheet(), joined(c.sheets)) << c.skin << "/" << c.theme;  // replaced whole
    EXPECT_EQ(root.property("Skin").toString(), QString::fromUtf8(c.applied_skin));
    EXPECT_EQ(root.property("Theme").toString(), QString::fromUtf8(c.applied_theme));
  }
}

// Reads the probe label's palette colour after each change to see which rule wins. The expected
// colours come from the test sheets.
TEST(ApplyStyle, DaySheetOverridesItsBaseAndGoesAwayAgain) {
  SheetCache sheets(QStringLiteral(":/test-qss/"));
  QWidget root;
  auto* probe = new QLabel(&root);
  probe->setObjectName(QStringLiteral("probe"));
  root.show();
  auto colour = [&] { return probe->palette().color(QPalette::WindowText).name(); };

  apply_style(&root, QStringLiteral("orvane"), QStringLiteral("dark"), sheets);
  EXPECT_EQ(colour(), QStringLiteral("#101010"));
  set_theme(&root, QStringLiteral("light"), sheets);
  EXPECT_EQ(colour(), QStringLiteral("#f0f0f0"));  // the later rule wins
  set_skin(&root, QStringLiteral("xp"), sheets);
  EXPECT_EQ(root.property("Theme").toString(), QStringLiteral("light"));  // the theme stays
  EXPECT_EQ(colour(), QStringLiteral("#e0e0e0"));
  set_theme(&root, QStringLiteral("dark"), sheets);
  EXPECT_EQ(root.property("Skin").toString(), QStringLiteral("xp"));  // the skin stays
  EXPECT_EQ(colour(), QStringLiteral("#202020"));                     // no day rule left
}

// A missing Skin property falls back to orvane, and an empty Theme property falls back to dark.
TEST(ApplyStyle, SetThemeAndSetSkinFallBackWhenTheRootHasNoProperties) {
  SheetCache sheets(QStringLiteral(":/test-qss/"));
  QWidget root;
  set_theme(&root, QStringLiteral("light"), sheets);
  EXPECT_EQ(root.property("Skin").toString(), QStringLiteral("orvane"));
  EXPECT_EQ(root.styleSheet(), joined({"dark", "light"}));

  QWidget other;
  other.setProperty("Theme", QString());
  set_skin(&other, QStringLiteral("xp"), sheets);
  EXPECT_EQ(other.property("Theme").toString(), QStringLiteral("dark"));
  EXPECT_EQ(other.styleSheet(), joined({"xp-dark"}));
}

// A missing file yields an empty string and one printed line with the full path, and it is not
// cached, so the later write is read. A sheet once read is cached, so rewriting the file has no
// effect.
TEST(SheetCache, ReadsOnceAndRetriesAMissingSheet) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString prefix = dir.path() + QLatin1Char('/');
  SheetCache sheets(prefix);

  ::testing::internal::CaptureStdout();
  const QString missing = sheets.sheet(QStringLiteral("dark"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(missing, QString());
  EXPECT_EQ(out, "[qss] не найден лист " + (prefix + QStringLiteral("dark.qss")).toStdString() +
                     " — проверьте res.qrc\n");

  auto write = [&](const QByteArray& text) {
    QFile file(prefix + QStringLiteral("dark.qss"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
  };
  write("QLabel { color: #123456; } /* ночь */");
  EXPECT_EQ(sheets.sheet(QStringLiteral("dark")), QStringLiteral("QLabel { color: #123456; } /* ночь */"));
  write("changed");
  EXPECT_EQ(sheets.sheet(QStringLiteral("dark")), QStringLiteral("QLabel { color: #123456; } /* ночь */"));
}

TEST(ApplyStyle, MissingSheetIsReportedAndLeftOut) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile base(dir.filePath(QStringLiteral("dark.qss")));
  ASSERT_TRUE(base.open(QIODevice::WriteOnly));
  base.write("QLabel { color: #101010; }");
  base.close();
  SheetCache sheets(dir.path() + QLatin1Char('/'));
  QWidget root;
  ::testing::internal::CaptureStdout();
  apply_style(&root, QStringLiteral("orvane"), QStringLiteral("light"), sheets);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The missing light overlay adds empty text after the newline, so only the base sheet's rules
  // remain.
  EXPECT_EQ(root.styleSheet(), QStringLiteral("QLabel { color: #101010; }\n"));
  EXPECT_NE(out.find("[qss] не найден лист"), std::string::npos);
  EXPECT_NE(out.find("light.qss"), std::string::npos);
}

TEST(SheetCache, CompiledInSheetsAndIconAreRegistered) {
#ifndef ORVANE_HAS_RESOURCES
  // Without the resources built in, there is nothing to check.
  GTEST_SKIP() << "built without res/res.qrc";
#else
  // The resources sit in a static library; this fails when their registration is lost.
  for (const char* name : {"dark", "light", "xp-dark", "xp-light"}) {
    EXPECT_FALSE(shared_sheets().sheet(QString::fromUtf8(name)).trimmed().isEmpty()) << name;
  }
  // Setting up the main form on a Frameless window must give it a non-null icon from the
  // resources.
  Frameless window;
  Ui_Main ui;
  ui.setupUi(&window);
  EXPECT_FALSE(window.windowIcon().isNull());
#endif
}

}  // namespace
}  // namespace orvane::ui
