#pragma once

#include <QString>

#include <functional>
#include <memory>

class QWidget;

namespace orvane::ui {

// The tray icon as the window uses it: balloons and hiding. The icon's menu and clicks call
// the handlers the window gives.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual void show_message(const QString& title, const QString& body, int ms) = 0;
  virtual void hide() = 0;
};

struct TrayHandlers {
  std::function<void()> restore;  // "Открыть Orvane", a click or double click, a balloon click
  std::function<void()> quit;     // "Выход"
};

// Makes the tray for a window; null when the system offers none.
using TrayFactory = std::function<std::unique_ptr<Tray>(QWidget* window, TrayHandlers handlers)>;

// The system tray icon (":/images/icon.ico", tooltip "Orvane") when the system has a tray.
TrayFactory system_tray();

}  // namespace orvane::ui
