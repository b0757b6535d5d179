#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

class QLabel;
class QPushButton;

namespace orvane::ui {

// Where the licence texts may lie. `source_root` is set only for a run out of the build tree,
// where the source tree's own `licenses` directory is the answer.
struct LicenseSearch {
  QString exe_dir;
  QString data_dir;  // the installation's data directory for the program
  QString source_root;
};

// The search for this process: beside the executable, the installed data directory, or the
// source tree when the executable runs from the build tree (not from its staged copy).
LicenseSearch this_program_license_search();

// The licence directory: `exe_dir/licenses`, else `data_dir/licenses` (the first that exists),
// else `exe_dir/licenses` all the same; `source_root/licenses` in a run from the build tree.
QString licenses_dir(const LicenseSearch& search);

// Wires the about frame: version text, licence notice, donation and support buttons. A
// controller over the form's widgets; it does not know how the frame is shown.
class AboutPanel : public QObject {
  Q_OBJECT

 public:
  // Hands a URL to the system's handler (browser, mail program, file manager).
  using Opener = std::function<bool(const QUrl&)>;

  static QString DONATE_URL();
  static QString MAIL_URL();

  AboutPanel(QLabel* credits_label, QPushButton* donate_button, QLabel* version_label = nullptr,
             QPushButton* mail_button = nullptr, QObject* parent = nullptr, Opener opener = {},
             LicenseSearch search = this_program_license_search());

  [[nodiscard]] QString licenses_dir() const;

  // The payment page opens only in the external browser, where the user sees the real address.
  void _open_donate();
  // The notice is no browser: only the target "licenses" is honoured.
  void _on_link(const QString& href);

 private:
  Opener opener_;
  LicenseSearch search_;
};

}  // namespace orvane::ui
