// Windows has no owner-only permission bits to set here: the profile directory under
// %APPDATA% is already private to the user. The file is still replaced atomically.
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "client/os/private_file.h"

namespace orvane {

void write_private_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.flush();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      throw std::runtime_error("не удалось записать " + path.string());
    }
  }
  std::error_code error;
  std::filesystem::rename(temp, path, error);
  if (error) {
    std::filesystem::remove(temp, error);
    throw std::runtime_error("не удалось записать " + path.string());
  }
}

}  // namespace orvane
