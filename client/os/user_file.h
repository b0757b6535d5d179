#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// Who receives the files the program creates in the person's data directory. An elevated copy
// (root through pkexec or sudo) hands them to the person, so a later ordinary run can still
// read and replace them; none: they stay with whoever creates them.
struct FileOwner {
  std::optional<unsigned long> uid;
  bool operator==(const FileOwner&) const = default;
};

// A file in the person's data directory, open for reading and writing. Closed when destroyed.
class UserFile {
 public:
  explicit UserFile(std::intptr_t handle) : handle_(handle) {}
  ~UserFile();
  UserFile(const UserFile&) = delete;
  UserFile& operator=(const UserFile&) = delete;

  // Appends `text` at the file's current end. Throws std::system_error.
  void write(std::string_view text);
  // The whole content, read through this handle (not by path); none when reading fails.
  [[nodiscard]] std::optional<std::string> contents() const;
  // The descriptor (POSIX) or HANDLE (Windows), still owned by this object.
  [[nodiscard]] std::intptr_t native() const { return handle_; }

 private:
  std::intptr_t handle_;
};

// Creates or truncates `path` for the program's own output, readable and writable by its owner
// only (0600), and hands it to `owner`. Never through a link: a link planted at `path`, a second
// name of another file (hard link) or anything but a regular file is removed (the entry only;
// what it points at is left untouched) and replaced by a new file; a directory that is itself a
// link is refused. Throws std::system_error with the system's message.
std::unique_ptr<UserFile> open_user_file(const std::filesystem::path& path, const FileOwner& owner);

// Creates `dir` with its missing parents, each owner-only (0700) and handed to `owner`.
// Directories that already exist are left as they are. Throws std::system_error.
void create_user_directories(const std::filesystem::path& dir, const FileOwner& owner);

// The content of a regular file of at most `limit` bytes, read without following a link at
// `path`; none when it is missing, a link, not a regular file, larger, or unreadable.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit = 4096);

// The person behind an elevated run, from PKEXEC_UID or SUDO_UID (as for real_user_home);
// none for an ordinary run. Only a process running as root hands files over.
FileOwner real_user_owner();

// The effective user id of this process; none where the system has no such thing.
std::optional<unsigned long> effective_user_id();

}  // namespace orvane
