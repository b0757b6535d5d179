/*
 * system_tray returns a factory that yields null when the system has no tray. Otherwise it yields
 * a SystemTray owning its menu and icon. restore is wired to the menu entry, a click or double
 * click, and a balloon click; quit is wired to the menu only.
 */
#include "ui/widgets/tray.h"

#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

namespace orvane::ui {

namespace {

class SystemTray final : public Tray {
 public:
  SystemTray(QWidget* window, TrayHandlers handlers)
      : icon_(QIcon(QStringLiteral(":/images/icon.ico")), window) {
    icon_.setToolTip(QStringLiteral("Orvane"));
    // With the window as context, these connections end when the window is destroyed.
    menu_.addAction(QStringLiteral("Открыть Orvane"), window, handlers.restore);
    menu_.addSeparator();
    menu_.addAction(QStringLiteral("Выход"), window, handlers.quit);
    icon_.setContextMenu(&menu_);
    QObject::connect(&icon_, &QSystemTrayIcon::activated, window,
                     [restore = handlers.restore](QSystemTrayIcon::ActivationReason reason) {
                       if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                         restore();
                       }
                     });
    QObject::connect(&icon_, &QSystemTrayIcon::messageClicked, window, handlers.restore);
    icon_.show();
  }
  void show_message(const QString& title, const QString& body, int ms) override {
    icon_.showMessage(title, body, QSystemTrayIcon::Information, ms);
  }
  void hide() override { icon_.hide(); }

 private:
  // Declared before icon_, so the menu outlives the icon that points to it during destruction.
  QMenu menu_;
  QSystemTrayIcon icon_;
};

}  // namespace

TrayFactory system_tray() {
  return [](QWidget* window, TrayHandlers handlers) -> std::unique_ptr<Tray> {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
      return nullptr;
    }
    return std::make_unique<SystemTray>(window, std::move(handlers));
  };
}

}  // namespace orvane::ui
