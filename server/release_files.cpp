/*
 * Turns the name part of a download URL into a real file path under the release root and picks its
 * content type. resolve_release_file first checks every slash-separated segment with
 * plain_segment. It then resolves both the root and the file with canonical, which follows
 * symbolic links, and accepts the result only when inside finds it below the resolved root and it
 * is a regular file.
 */
#include "server/release_files.h"

#include <algorithm>
#include <system_error>

namespace orvane::server {

namespace {

bool plain_segment(std::string_view segment) {
  if (segment.empty() || segment.front() == '.' || segment.size() > 255) {
    return false;
  }
  return std::all_of(segment.begin(), segment.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

bool inside(const std::filesystem::path& root, const std::filesystem::path& file) {
  auto r = root.begin();
  auto f = file.begin();
  for (; r != root.end(); ++r, ++f) {
    if (f == file.end() || *r != *f) {
      return false;
    }
  }
  // The file needs a component past the root, so the root itself never counts as inside.
  return f != file.end();
}

}  // namespace

std::optional<std::filesystem::path> resolve_release_file(const std::filesystem::path& root,
                                                          std::string_view name) {
  if (root.empty() || name.empty() || name.size() > 1024) {
    return std::nullopt;
  }
  std::size_t pos = 0;
  // Running until pos passes the end makes a trailing slash or "a//b" yield an empty segment,
  // which is refused; "v1/app.json" gives "v1" then "app.json".
  while (pos <= name.size()) {
    const auto slash = name.find('/', pos);
    const auto end = slash == std::string_view::npos ? name.size() : slash;
    if (!plain_segment(name.substr(pos, end - pos))) {
      return std::nullopt;
    }
    pos = end + 1;
  }
  std::error_code ec;
  const auto real_root = std::filesystem::canonical(root, ec);
  if (ec) {
    return std::nullopt;
  }
  const auto real_file = std::filesystem::canonical(real_root / std::filesystem::path(name), ec);
  if (ec || !inside(real_root, real_file) || !std::filesystem::is_regular_file(real_file, ec)) {
    return std::nullopt;
  }
  return real_file;
}

const char* release_content_type(const std::filesystem::path& file) {
  const auto ext = file.extension().string();
  if (ext == ".json") {
    return "application/json";
  }
  if (ext == ".txt" || ext == ".sig") {
    return "text/plain; charset=utf-8";
  }
  return "application/octet-stream";
}

}  // namespace orvane::server
