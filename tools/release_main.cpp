// orvane-release: makes the release-signing key pair and signs update manifests.
// The private key stays with whoever releases; it never enters the repository.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/release_key.h"
#include "update/crypto.h"
#include "update/manifest.h"

namespace {

using orvane::tools::SigningKey;
namespace update = orvane::update;

// main maps the outcome to these codes: UsageError gives EXIT_USAGE, any other exception gives
// EXIT_FAILED.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;  // an operation failed or a manifest was rejected
constexpr int EXIT_USAGE = 2;   // the command line itself is wrong

constexpr const char* USAGE = R"(usage:
  orvane-release keygen --out FILE
      Makes an Ed25519 key pair. Writes the private key (PEM) to FILE, created with mode 0600;
      an existing file is never overwritten. Prints the public key as 44 characters of base64,
      the value the client embeds.
  orvane-release sign --key FILE --version V --file INSTALLER --url URL [--out MANIFEST]
      Writes the update manifest (version, url, sha256, sig) for INSTALLER to MANIFEST, or to
      standard output. V is dot-separated decimal numbers; URL is http:// or https://.
  orvane-release verify --pubkey BASE64 --manifest MANIFEST --file INSTALLER
      Checks INSTALLER against MANIFEST the way the client does. Exit 0 only when genuine.
  orvane-release --help

exit status: 0 success, 1 failure or rejected manifest, 2 wrong command line
)";

// A fault in what the user asked for: shown with the usage hint, exit 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Options = std::map<std::string, std::string>;

// Accepts only "--name value" pairs whose name is in required or optional. Each name may appear
// once and needs a non-empty value, and every required name must be present. Example:
// {"--out","k.pem"} with required {"--out"} gives {"--out":"k.pem"}, while {"--out"} alone throws
// "--out needs a value". Every fault is a UsageError, so it exits with 2.
Options parse_options(const std::vector<std::string>& args, const std::vector<std::string>& required,
                      const std::vector<std::string>& optional) {
  Options options;
  auto known = [&](const std::string& name) {
    for (const auto* list : {&required, &optional}) {
      for (const auto& n : *list) {
        if (n == name)
          return true;
      }
    }
    return false;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (!known(name))
      throw UsageError("unknown argument " + name);
    if (i + 1 >= args.size())
      throw UsageError(name + " needs a value");
    if (options.count(name) != 0)
      throw UsageError(name + " given twice");
    // The value is taken as it stands, even when it starts with "--": "--out --key" sets --out to
    // "--key".
    const std::string& value = args[++i];
    if (value.empty())
      throw UsageError(name + " must not be empty");
    options[name] = value;
  }
  for (const auto& name : required) {
    if (options.count(name) == 0)
      throw UsageError("missing " + name);
  }
  return options;
}

// Reads the whole file as binary. Failing to open it, or a read error (bad bit), throws a
// runtime_error naming `what` and the path, which exits with 1.
std::string read_file(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error(std::string("cannot read ") + what + " " + path);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad())
    throw std::runtime_error(std::string("cannot read ") + what + " " + path);
  return text.str();
}

// write may write fewer bytes than asked, so this loops until everything is written. EINTR is
// retried; any other error, or a zero-byte write, throws with strerror text.
void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      throw std::runtime_error(std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
}

// Generates the key, creates the file with O_EXCL and mode 0600, writes and fsyncs the PEM, then
// prints the public key. The PEM copy in memory is wiped on every path once the file is created or
// has failed.
int keygen(const std::vector<std::string>& args) {
  const auto options = parse_options(args, {"--out"}, {});
  const std::string& out = options.at("--out");
  const SigningKey key = SigningKey::generate();
  std::string pem = key.private_pem();
  // Created owner-only from the first moment; O_EXCL also refuses to follow a planted symlink.
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // errno is saved first, because the cleanse and the string building below may overwrite it.
    const int error = errno;
    OPENSSL_cleanse(pem.data(), pem.size());
    throw std::runtime_error("cannot create " + out + ": " + std::strerror(error) +
                             (error == EEXIST ? " (an existing key is never overwritten)" : ""));
  }
  // If writing or fsync fails, the partial file is removed. A failed keygen then leaves no
  // truncated key behind, and a rerun is not blocked by O_EXCL.
  try {
    write_all(fd, pem);
    if (::fsync(fd) != 0)
      throw std::runtime_error(std::strerror(errno));
  } catch (const std::exception& e) {
    OPENSSL_cleanse(pem.data(), pem.size());
    ::close(fd);
    ::unlink(out.c_str());
    throw std::runtime_error("cannot write " + out + ": " + e.what());
  }
  OPENSSL_cleanse(pem.data(), pem.size());
  // close can report a deferred write error; the file is removed in that case too.
  if (::close(fd) != 0) {
    ::unlink(out.c_str());
    throw std::runtime_error("cannot write " + out + ": " + std::strerror(errno));
  }
  // The public key alone goes to stdout (32 bytes in base64 make 44 characters), so a script can
  // capture it. The notice goes to stderr.
  std::cout << update::base64_encode(key.public_key()) << std::endl;
  std::cerr << "orvane-release: private key written to " << out
            << " (mode 0600); keep it out of the repository\n";
  return EXIT_OK;
}

// The PEM text read from disk is wiped whether parsing succeeds or fails. Errors are prefixed with
// the key file's path.
SigningKey load_key(const std::string& path) {
  std::string pem = read_file(path, "key file");
  try {
    SigningKey key = SigningKey::from_pem(pem);
    OPENSSL_cleanse(pem.data(), pem.size());
    return key;
  } catch (const std::exception& e) {
    OPENSSL_cleanse(pem.data(), pem.size());
    throw std::runtime_error(path + ": " + e.what());
  }
}

// Any exception from sha256_file becomes the same "cannot read installer" message.
std::string file_hash(const std::string& path) {
  try {
    return update::sha256_file(path);
  } catch (const std::exception&) {
    throw std::runtime_error("cannot read installer " + path);
  }
}

// The version and URL are checked before the key file is read, so a bad command line exits with 2
// without touching the key.
int sign(const std::vector<std::string>& args) {
  const auto options = parse_options(args, {"--key", "--version", "--file", "--url"}, {"--out"});
  const std::string& version = options.at("--version");
  const std::string& url = options.at("--url");
  // The client reads each part as a number; anything else would be a release it misorders.
  static const std::regex VERSION(R"([0-9]+(\.[0-9]+)*)");
  if (!std::regex_match(version, VERSION)) {
    throw UsageError("version must be dot-separated decimal numbers, got \"" + version + "\"");
  }
  static const std::regex URL(R"(https?://[^\s/?#]+[^\s]*)");
  if (!std::regex_match(url, URL)) {
    throw UsageError("url must be an http:// or https:// address, got \"" + url + "\"");
  }
  const SigningKey key = load_key(options.at("--key"));
  const std::string sha256 = file_hash(options.at("--file"));
  // The signing message is built from the version and the hash only; the url goes into the
  // manifest but is not passed to signing_message.
  const std::string sig = update::base64_encode(key.sign(update::signing_message(version, sha256)));
  const auto manifest = update::make_manifest(version, url, sha256, sig);
  // Proof that what leaves here is what the client accepts.
  if (!update::verify(options.at("--file"), nlohmann::json(manifest),
                      update::base64_encode(key.public_key()))) {
    throw std::runtime_error("the signed manifest does not verify");
  }
  // The manifest is pretty-printed with two-space indents and a trailing newline.
  const std::string text = manifest.dump(2) + "\n";
  const auto out = options.find("--out");
  if (out == options.end()) {
    std::cout << text << std::flush;
    return EXIT_OK;
  }
  // Unlike the key file, an existing manifest is truncated and overwritten.
  std::ofstream file(out->second, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  // Closing before the check makes a failed flush show up in the stream state.
  if (!file)
    throw std::runtime_error("cannot write " + out->second);
  return EXIT_OK;
}

// A malformed --pubkey is a usage error (exit 2). An unreadable or non-object manifest is a
// failure (exit 1). A genuine file prints OK and exits 0; otherwise the reason is printed and the
// exit code is 1.
int verify(const std::vector<std::string>& args) {
  const auto options = parse_options(args, {"--pubkey", "--manifest", "--file"}, {});
  const std::string& pubkey = options.at("--pubkey");
  const auto raw = update::base64_decode(pubkey);
  if (!raw || raw->size() != update::ED25519_PUBLIC_KEY_BYTES) {
    throw UsageError("--pubkey must be the 44-character base64 of a 32-byte Ed25519 public key");
  }
  const std::string& manifest_path = options.at("--manifest");
  const auto manifest = update::parse_manifest(read_file(manifest_path, "manifest"));
  if (!manifest || !manifest->is_object()) {
    throw std::runtime_error("manifest " + manifest_path + " is not a JSON object");
  }
  const std::string& installer = options.at("--file");
  // The hash is computed first, so an unreadable installer fails here with exit 1. It is also
  // needed below to explain a rejection.
  const std::string actual = file_hash(installer);
  if (update::verify(installer, *manifest, pubkey)) {
    std::cout << "OK: " << installer << " matches " << manifest_path << "\n";
    return EXIT_OK;
  }
  // When the listed sha256 equals the file's hash, the rejection is blamed on the signature. A
  // missing, non-string or different sha256 is reported as a hash mismatch.
  const auto listed = manifest->find("sha256");
  const bool hash_matches =
      listed != manifest->end() && listed->is_string() && listed->get<std::string>() == actual;
  std::cout << "REJECTED: "
            << (hash_matches ? "signature not valid for this key and version"
                             : "sha256 does not match the file")
            << "\n";
  return EXIT_FAILED;
}

// With no arguments, the usage goes to stderr with exit 2. "--help" or "-h" anywhere, even where
// an option value belongs, prints the usage to stdout with exit 0.
int run(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::cerr << USAGE;
    return EXIT_USAGE;
  }
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      std::cout << USAGE;
      return EXIT_OK;
    }
  }
  const std::string& command = args.front();
  // Everything after the command word is handed to that command's option parser.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "keygen")
    return keygen(rest);
  if (command == "sign")
    return sign(rest);
  if (command == "verify")
    return verify(rest);
  throw UsageError("unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // argv[0] is dropped; only the arguments after it are passed to run.
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::cerr << "orvane-release: " << e.what() << " (see orvane-release --help)\n";
    return EXIT_USAGE;
  } catch (const std::exception& e) {
    std::cerr << "orvane-release: " << e.what() << "\n";
    return EXIT_FAILED;
  }
}
