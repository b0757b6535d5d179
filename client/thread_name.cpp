/*
 * Names the calling thread on Linux, cut to 15 bytes because the kernel keeps 16 including the
 * terminator; elsewhere it does nothing.
 */
#include "client/thread_name.h"

#include <string>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace orvane {

void set_thread_name(std::string_view name) {
#if defined(__linux__)
  constexpr std::size_t LINUX_MAX = 15;
  const std::string cut(name.substr(0, LINUX_MAX));
  pthread_setname_np(pthread_self(), cut.c_str());
#else
  (void)name;
#endif
}

}  // namespace orvane
