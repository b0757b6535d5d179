/*
 * Passes invite codes between launches through one file in the data directory. invite_from_argv
 * finds a code on the command line, stash_invite writes it privately, and take_invite reads the
 * file back and deletes it.
 */
#include "ui/shell/invites.h"

#include <system_error>

#include "client/os/private_file.h"
#include "client/os/user_file.h"
#include "ui/model/decisions.h"

namespace orvane::shell {

std::string invite_from_argv(const std::vector<std::string>& argv) {
  // Index 0 is the program path and is skipped; the first argument that yields a code wins.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    std::string code = ui::code_from_text(argv[i]);
    if (!code.empty()) {
      return code;
    }
  }
  return {};
}

void stash_invite(const std::filesystem::path& data_dir, const std::string& code, const LogLine& log) {
  try {
    write_private_file(data_dir / PENDING_INVITE, code, real_user_owner());
  } catch (const std::exception& e) {
    if (log) {
      log(std::string("[invite] не удалось отложить код: ") + e.what());
    }
  }
}

std::string take_invite(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / PENDING_INVITE;
  std::error_code ec;
  // symlink_status does not follow links, so a link named like the file is not treated as a
  // regular file.
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) {
    return {};
  }
  // Anything longer than a link with some wrapping is garbage: it is read as no code.
  const std::optional<std::string> content = read_small_file(path, 4096);
  // The file is removed whether or not its content was readable, and a removal error is ignored
  // through ec.
  std::filesystem::remove(path, ec);
  return content ? ui::code_from_text(*content) : std::string();
}

}  // namespace orvane::shell
