#pragma once

namespace orvane::ui {

// Registers the compiled-in style sheets and pictures. They live in a static library, whose
// resource object the linker would otherwise drop; calling this more than once is harmless.
void ensure_resources();

}  // namespace orvane::ui
