#include "ui/widgets/native_front.h"

namespace orvane::ui {

// Only Windows refuses focus to a process the user has not clicked; Qt's activation suffices.
void force_foreground(std::uintptr_t /*native_handle*/) {}

}  // namespace orvane::ui
