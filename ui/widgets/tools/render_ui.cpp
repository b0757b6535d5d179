// Renders the main form in every skin and theme, in a room with three other members and the
// list open, to "main-{skin}-{theme}.png" in the given directory, so a person can review the look.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>

#include <cstdio>

#include "client/core/version.h"
#include "ui/model/decisions.h"
#include "ui/widgets/chrome.h"
#include "ui/widgets/frameless.h"
#include "ui/widgets/members_panel.h"
#include "ui/widgets/qt_text.h"
#include "ui/widgets/style.h"
#include "ui_main.h"

namespace {

using namespace orvane::ui;

// A fresh window for each pair, so no property or sheet from an earlier render carries over.
QPixmap render(const QString& skin, const QString& theme) {
  Frameless window;
  Ui_Main ui;
  ui.setupUi(&window);
  // Only the main frame should be visible in the picture.
  ui.settingsFrame->hide();
  ui.aboutFrame->hide();

  ui.versionLabel->setText(QString::fromUtf8(orvane::APP_VERSION));
  set_plain(ui.ipLabel, QStringLiteral("100.64.0.7"));
  ui.statusLabel->setText(qstr(STATUS_IN_ROOM.second));
  set_dyn_prop(ui.statusLabel, "State", qstr(STATUS_IN_ROOM.first));
  ui.netActivityWidget->setAttribute(Qt::WA_StyledBackground, true);
  set_dyn_prop(ui.netActivityWidget, "traffic", QStringLiteral("both"));
  set_dyn_prop(ui.codeEdit, "Mode", qstr(CODE_COPY));
  ui.codeEdit->setReadOnly(true);
  ui.codeEdit->setText(QStringLiteral("K7M2QX"));
  ui.btnCreate->setChecked(true);
  ui.btnExpand->setChecked(true);
  ui.btnTheme->setChecked(theme == QLatin1String("light"));
  ui.skinSelect->setCurrentIndex(skin == QLatin1String("xp") ? 1 : 0);

  // The kick handler is empty; kick buttons still show because the viewer "me" owns the room.
  MembersPanel members(ui.membersList, [](const std::string&) {});
  members.set_self("me");
  // Pings are set before the rebuild, so remembered values win: a shows 23 rather than 20, b shows
  // 118 rather than 110, and c shows 240 although its member has none.
  members.set_ping("a", 23);
  members.set_ping("b", 118);
  members.set_ping("c", 240);
  // c gets no path, so its path label stays empty.
  members.set_path("a", true);
  members.set_path("b", false);
  // "me" is the viewer, so only a, b and c get rows, and rows becomes 3.
  const Members room = {{"me", "100.64.0.7/16", 30},
                        {"a", "100.64.0.12/16", 20},
                        {"b", "100.64.0.31/16", 110},
                        {"c", "100.64.0.140/16", std::nullopt}};
  const int rows = members.update_members(room, "me");
  // The count covers all four members, the viewer included.
  ui.countLabel->setText(QString::number(room.size()));

  const int list_top = ui.membersList->geometry().top();
  const int width = ui.mainFrame->width();
  // Three rows give 3 * row_height; the frame and window end 6 px below the list.
  const int list_height = members.height_for(rows);
  ui.membersList->setGeometry(0, list_top, width, list_height);
  ui.mainFrame->setGeometry(0, 0, width, list_top + list_height + 6);
  window.resize(width, list_top + list_height + 6);

  // Styling comes after the geometry is set, and the corner radius follows the skin.
  apply_style(&window, skin, theme);
  window.set_corner_radius(corner_radius(utf8(skin)));
  window.show();
  // Lets the show, polish and paint events run before the grab.
  QApplication::processEvents();
  return window.grab();
}

}  // namespace

// Exits with 2 for wrong usage, 1 when the directory or any file cannot be written, otherwise 0.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fputs("usage: orvane-render-ui OUT_DIR\n", stderr);
    return 2;
  }
  // mkpath(".") creates the directory itself, parents included, and succeeds if it already exists.
  const QDir out(QString::fromLocal8Bit(argv[1]));
  if (!out.mkpath(QStringLiteral("."))) {
    std::fprintf(stderr, "cannot create %s\n", argv[1]);
    return 1;
  }
  int failures = 0;
  for (const auto skin : SKINS) {
    for (const char* theme : {"dark", "light"}) {
      const QString file =
          out.filePath(QStringLiteral("main-%1-%2.png").arg(qstr(skin), QLatin1String(theme)));
      // A failed save is counted, and the remaining pictures are still rendered.
      if (render(qstr(skin), QString::fromLatin1(theme)).save(file)) {
        std::printf("%s\n", qPrintable(file));
      } else {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        ++failures;
      }
    }
  }
  return failures == 0 ? 0 : 1;
}
