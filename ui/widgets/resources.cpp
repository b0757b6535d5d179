#include "ui/widgets/resources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE names a global function, so it must be used outside any namespace.
static void init_res_qrc() {
#ifdef ORVANE_HAS_RESOURCES
  Q_INIT_RESOURCE(res);
#endif
}

namespace orvane::ui {

void ensure_resources() {
  static const bool done = [] {
    init_res_qrc();
    return true;
  }();
  (void)done;
}

}  // namespace orvane::ui
