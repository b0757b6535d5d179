#pragma once

// The steps Windows needs to put a window in front and give it the focus; a no-op elsewhere.
// Kept free of Qt so the Windows file can be syntax-checked on its own.

#include <cstdint>

namespace orvane::ui {

// `native_handle` is the window's HWND. Best effort: any failure ends silently.
void force_foreground(std::uintptr_t native_handle);

}  // namespace orvane::ui
