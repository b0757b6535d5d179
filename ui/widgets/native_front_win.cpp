#include "ui/widgets/native_front.h"

#include <windows.h>

namespace orvane::ui {

void force_foreground(std::uintptr_t native_handle) {
  HWND window = reinterpret_cast<HWND>(native_handle);
  if (window == nullptr) {
    return;
  }
  // To the top of the z-order and at once out of always-on-top, so it does not stay above a game.
  const UINT flags = SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE;
  SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, flags);
  SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, flags);
  if (SetForegroundWindow(window)) {
    return;
  }
  // A process started by the scheduler, not by a click, is refused the focus; sharing the
  // foreground thread's input queue for one call lets it through.
  HWND foreground = GetForegroundWindow();
  if (foreground == nullptr) {
    return;
  }
  const DWORD theirs = GetWindowThreadProcessId(foreground, nullptr);
  const DWORD own = GetCurrentThreadId();
  if (theirs == own) {
    return;
  }
  AttachThreadInput(own, theirs, TRUE);
  SetForegroundWindow(window);
  AttachThreadInput(own, theirs, FALSE);
}

}  // namespace orvane::ui
