/*
 * Locates the licence texts and wires the about frame's widgets to a URL opener.
 * this_program_license_search fills in the places to look and licenses_dir picks one of them.
 * AboutPanel asks again at each click on the licence link, so a directory made after start-up is
 * still found. The opener defaults to the desktop's URL handler and a caller can replace it.
 */
#include "ui/widgets/about_panel.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>

#include "client/core/settings.h"
#include "client/core/version.h"

namespace orvane::ui {

namespace {

bool is_dir(const QString& path) {
  return QFileInfo(path).isDir();
}

// Both paths are cleaned, and the root must be followed by a slash, so "/src/build2" is not inside
// "/src/build".
bool inside(const QString& path, const QString& root) {
  const QString clean_path = QDir::cleanPath(path);
  const QString clean_root = QDir::cleanPath(root);
  return clean_path == clean_root || clean_path.startsWith(clean_root + QLatin1Char('/'));
}

}  // namespace

LicenseSearch this_program_license_search() {
  LicenseSearch search;
  search.exe_dir = QCoreApplication::applicationDirPath();
  // For an installed layout, an executable in /usr/bin gives /usr/share/orvane.
  search.data_dir = QDir::cleanPath(search.exe_dir + QStringLiteral("/../share/orvane"));
#if defined(ORVANE_SOURCE_ROOT) && defined(ORVANE_BUILD_ROOT) && defined(ORVANE_STAGE_ROOT)
  const QString build = QString::fromUtf8(ORVANE_BUILD_ROOT);
  const QString stage = QString::fromUtf8(ORVANE_STAGE_ROOT);
  if (inside(search.exe_dir, build) && !inside(search.exe_dir, stage)) {
    search.source_root = QString::fromUtf8(ORVANE_SOURCE_ROOT);
  }
#endif
  return search;
}

QString licenses_dir(const LicenseSearch& search) {
  if (!search.source_root.isEmpty()) {
    return QDir(search.source_root).filePath(QStringLiteral("licenses"));
  }
  const QString beside = QDir(search.exe_dir).filePath(QStringLiteral("licenses"));
  if (is_dir(beside)) {
    return beside;
  }
  if (!search.data_dir.isEmpty()) {
    const QString in_data = QDir(search.data_dir).filePath(QStringLiteral("licenses"));
    if (is_dir(in_data)) {
      return in_data;
    }
  }
  // When neither directory exists, the path beside the executable is still returned, and _on_link
  // then opens nothing because it checks that the directory exists.
  return beside;
}

QString AboutPanel::DONATE_URL() {
  return QString::fromUtf8(settings::DONATION_URL);
}
QString AboutPanel::MAIL_URL() {
  return QStringLiteral("mailto:") + QString::fromUtf8(settings::SUPPORT_EMAIL);
}

AboutPanel::AboutPanel(QLabel* credits_label, QPushButton* donate_button, QLabel* version_label,
                       QPushButton* mail_button, QObject* parent, Opener opener, LicenseSearch search)
    : QObject(parent), opener_(std::move(opener)), search_(std::move(search)) {
  if (!opener_) {
    opener_ = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  }
  connect(donate_button, &QPushButton::clicked, this, [this] { _open_donate(); });
  // The donate button and the credits label are wired with no null check; the mail button and the
  // version label are optional.
  if (mail_button != nullptr) {
    mail_button->setText(QString::fromUtf8(settings::SUPPORT_EMAIL));
    connect(mail_button, &QPushButton::clicked, this, [this] { opener_(QUrl(MAIL_URL())); });
  }
  connect(credits_label, &QLabel::linkActivated, this, [this](const QString& href) { _on_link(href); });
  if (version_label != nullptr) {
    version_label->setText(QStringLiteral("Orvane ") + QString::fromUtf8(APP_VERSION));
  }
}

QString AboutPanel::licenses_dir() const {
  return orvane::ui::licenses_dir(search_);
}

void AboutPanel::_open_donate() {
  opener_(QUrl(DONATE_URL()));
}  // the outcome is ignored

void AboutPanel::_on_link(const QString& href) {
  if (href != QLatin1String("licenses")) {
    return;
  }
  const QString dir = licenses_dir();
  // A missing directory opens nothing, and the opener's result is not checked.
  if (is_dir(dir)) {
    opener_(QUrl::fromLocalFile(dir));
  }
}

}  // namespace orvane::ui
