#pragma once

// Runs the real orvane-release binary from a test; TempDir gives each test a private directory.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/os/process_command_runner.h"
#include "tests/support/temp_dir.h"

#ifndef ORVANE_RELEASE_BIN
#error "ORVANE_RELEASE_BIN must name the built orvane-release"
#endif

namespace orvane::testing {

struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

inline ToolRun run_release_tool(const std::vector<std::string>& args) {
  ProcessCommandRunner runner;
  const auto r = runner.run(ORVANE_RELEASE_BIN, args, std::chrono::seconds(60));
  if (!r.started || r.timed_out)
    throw std::runtime_error("orvane-release did not run: " + r.err);
  return {r.exit_code, r.out, r.err};
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out)
    throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reproducible bytes that are not a repeating pattern.
inline std::string pseudo_random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes)
    b = static_cast<char>(gen() & 0xff);
  return bytes;
}

// Makes a key pair with `keygen`; returns the printed public key (without the line feed).
inline std::string make_key(const std::string& key_path) {
  const auto r = run_release_tool({"keygen", "--out", key_path});
  if (r.exit_code != 0 || r.out.size() < 2)
    throw std::runtime_error("keygen failed: " + r.err);
  return r.out.substr(0, r.out.size() - 1);
}

// Signs `installer` with `sign` and returns the manifest text.
inline std::string sign_manifest(const std::string& key_path, const std::string& version,
                                 const std::string& installer, const std::string& url) {
  const auto r =
      run_release_tool({"sign", "--key", key_path, "--version", version, "--file", installer, "--url", url});
  if (r.exit_code != 0)
    throw std::runtime_error("sign failed: " + r.err);
  return r.out;
}

}  // namespace orvane::testing
