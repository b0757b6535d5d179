/*
 * Tests AboutPanel, which fills the about frame's version label and mail button. It routes the
 * button clicks and the credits label's link to an injected opener instead of the desktop
 * handlers. Each test builds a Scene of plain widgets and checks the URLs the opener recorded. The
 * last test covers licenses_dir, which picks the licenses directory from a LicenseSearch of
 * executable, data and source locations.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <vector>

#include "client/core/settings.h"
#include "client/core/version.h"
#include "ui/widgets/about_panel.h"

namespace orvane::ui {
namespace {

// The about frame's widgets with a recording opener instead of the desktop's handlers.
struct Scene {
  QLabel credits{QStringLiteral("Qt (GNU LGPL версии 3) для интерфейса.")};
  QPushButton donate{QStringLiteral("Подкинуть на сервер")};
  QLabel version{QStringLiteral("Orvane 0.0.0")};
  QPushButton mail{QStringLiteral("sample")};
  std::vector<QUrl> opened;
  // Records each URL and reports success to the panel.
  AboutPanel::Opener opener = [this](const QUrl& url) {
    opened.push_back(url);
    return true;
  };
};

TEST(AboutPanel, ShowsTheVersionAndSupportAddress) {
  Scene s;
  AboutPanel panel(&s.credits, &s.donate, &s.version, &s.mail, nullptr, s.opener);
  EXPECT_EQ(s.version.text(), QStringLiteral("Orvane ") + QString::fromUtf8(APP_VERSION));
  // Fails if APP_VERSION itself equals the placeholder, which would let the previous check pass
  // without any change.
  EXPECT_NE(s.version.text(), QStringLiteral("Orvane 0.0.0"));
  EXPECT_EQ(s.mail.text(), QString::fromUtf8(settings::SUPPORT_EMAIL));
}

TEST(AboutPanel, ButtonsOpenTheDonationPageAndTheMailLink) {
  Scene s;
  AboutPanel panel(&s.credits, &s.donate, &s.version, &s.mail, nullptr, s.opener);
  QTest::mouseClick(&s.donate, Qt::LeftButton);
  ASSERT_EQ(s.opened.size(), 1u);
  EXPECT_EQ(s.opened[0], QUrl(QString::fromUtf8(settings::DONATION_URL)));
  EXPECT_EQ(s.opened[0].scheme(), QStringLiteral("https"));
  QTest::mouseClick(&s.mail, Qt::LeftButton);
  ASSERT_EQ(s.opened.size(), 2u);
  // The mail button opens a mailto link to the support address.
  EXPECT_EQ(s.opened[1], QUrl(QStringLiteral("mailto:") + QString::fromUtf8(settings::SUPPORT_EMAIL)));
}

TEST(AboutPanel, WorksWithoutMailButtonAndVersionLabel) {
  Scene s;
  // A null version label and a null mail button are skipped: their widgets keep the placeholder
  // text and clicking the mail button opens nothing.
  AboutPanel panel(&s.credits, &s.donate, nullptr, nullptr, nullptr, s.opener);
  EXPECT_EQ(s.version.text(), QStringLiteral("Orvane 0.0.0"));  // untouched
  EXPECT_EQ(s.mail.text(), QStringLiteral("sample"));
  QTest::mouseClick(&s.mail, Qt::LeftButton);
  EXPECT_TRUE(s.opened.empty());
  QTest::mouseClick(&s.donate, Qt::LeftButton);
  EXPECT_EQ(s.opened.size(), 1u);
}

TEST(AboutPanel, OnlyTheLicencesLinkIsHonoured) {
  QTemporaryDir exe;
  ASSERT_TRUE(exe.isValid());
  // The executable directory is the temporary directory itself, data lives under share, and no
  // source tree is given.
  const LicenseSearch search{exe.path(), exe.filePath(QStringLiteral("share")), QString()};

  Scene s;
  AboutPanel panel(&s.credits, &s.donate, &s.version, &s.mail, nullptr, s.opener, search);
  // The link opens nothing while the licenses directory does not exist.
  Q_EMIT s.credits.linkActivated(QStringLiteral("licenses"));  // directory still missing
  EXPECT_TRUE(s.opened.empty());

  ASSERT_TRUE(QDir(exe.path()).mkdir(QStringLiteral("licenses")));
  for (const char* href :
       {"https://orvane.example/", "file:///etc", "Licenses", "licenses/", " licenses", ""}) {
    Q_EMIT s.credits.linkActivated(QString::fromUtf8(href));
  }
  EXPECT_TRUE(s.opened.empty());

  Q_EMIT s.credits.linkActivated(QStringLiteral("licenses"));
  ASSERT_EQ(s.opened.size(), 1u);
  // The opener gets a local-file URL for the directory beside the executable.
  EXPECT_EQ(s.opened[0], QUrl::fromLocalFile(exe.filePath(QStringLiteral("licenses"))));
}

TEST(LicensesDir, PrefersBesideTheExecutableThenTheDataDirectory) {
  struct Case {
    const char* name;
    bool beside, in_data, from_source;
    const char* expected;  // relative to the temporary root
  };
  // Beside the executable wins when both exist; the data directory is used only when the
  // executable one is missing; with neither, the executable path still comes back; a given source
  // tree wins over both.
  const Case cases[] = {
      {"both", true, true, false, "bin/licenses"},
      {"only data", false, true, false, "share/licenses"},
      {"neither", false, false, false, "bin/licenses"},
      {"source tree run", true, true, true, "src/licenses"},
  };
  for (const auto& c : cases) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QDir dir(root.path());
    ASSERT_TRUE(dir.mkpath(QStringLiteral("bin")));
    ASSERT_TRUE(dir.mkpath(QStringLiteral("share")));
    if (c.beside) {
      ASSERT_TRUE(dir.mkpath(QStringLiteral("bin/licenses")));
    }
    if (c.in_data) {
      ASSERT_TRUE(dir.mkpath(QStringLiteral("share/licenses")));
    }
    const LicenseSearch search{dir.filePath(QStringLiteral("bin")), dir.filePath(QStringLiteral("share")),
                               c.from_source ? dir.filePath(QStringLiteral("src")) : QString()};
    // cleanPath on both sides removes separator differences before comparing.
    EXPECT_EQ(QDir::cleanPath(licenses_dir(search)),
              QDir::cleanPath(dir.filePath(QString::fromUtf8(c.expected))))
        << c.name;
  }
}

}  // namespace
}  // namespace orvane::ui
