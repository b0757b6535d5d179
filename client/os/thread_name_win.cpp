#include "client/os/thread_name.h"

namespace orvane {

// Thread names only help debugging; Windows builds go without them.
void set_thread_name(std::string_view name) {
  (void)name;
}

}  // namespace orvane
