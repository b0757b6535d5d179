// A stand-in for the new AppImage: started by the update replacement, it does what a real
// start does first — take the single-instance lock, waiting as long as its environment says —
// and writes "locked" or "busy" into the file named by its second argument.
#include <QCoreApplication>

#include <cstdlib>
#include <fstream>

#include "ui/shell/single_instance.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 3) {
    return 2;
  }
  const auto env = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  auto lock = orvane::shell::acquire_single_lock(argv[1], orvane::shell::lock_wait(env), {});
  std::ofstream(argv[2]) << (lock ? "locked" : "busy");
  return 0;
}
