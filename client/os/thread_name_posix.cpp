#include "client/os/thread_name.h"

#include <pthread.h>

#include <string>

namespace orvane {

void set_thread_name(std::string_view name) {
  // Linux keeps 15 characters and refuses longer names outright.
  constexpr std::size_t LINUX_MAX = 15;
  const std::string cut(name.substr(0, LINUX_MAX));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace orvane
