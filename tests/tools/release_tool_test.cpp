#include <gtest/gtest.h>

#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "tests/tools/release_tool.h"
#include "update/crypto.h"
#include "update/manifest.h"

namespace orvane::testing {
namespace {

using update::base64_decode;

// The FIPS 180-2 example: SHA-256 of "abc".
constexpr const char* SHA256_OF_ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

mode_t file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return 0;
  return st.st_mode & 07777;
}

// A PEM private key of another algorithm, which sign must refuse.
std::string p256_private_pem() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                          EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!key || !bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("cannot make a P-256 key");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

TEST(ReleaseTool, KeygenWritesOwnerOnlyKeyAndPrintsEmbeddablePublicKey) {
  TempDir dir;
  // Even a permissive umask must not widen the key file's mode.
  const mode_t old_umask = ::umask(0);
  const auto first = run_release_tool({"keygen", "--out", dir / "a.pem"});
  ::umask(old_umask);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(file_mode(dir / "a.pem"), 0600u);
  EXPECT_TRUE(contains(read_bytes(dir / "a.pem"), "-----BEGIN PRIVATE KEY-----"));
  ASSERT_EQ(first.out.size(), 45u) << first.out;
  EXPECT_EQ(first.out[43], '=');
  EXPECT_EQ(first.out[44], '\n');
  const auto raw = base64_decode(first.out.substr(0, 44));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), 32u);
  // The private key never appears on the terminal.
  EXPECT_FALSE(contains(first.out + first.err, "PRIVATE KEY"));

  const auto second = run_release_tool({"keygen", "--out", dir / "b.pem"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.out, first.out) << "two runs made the same key";
}

TEST(ReleaseTool, KeygenNeverOverwritesOrFollowsALink) {
  TempDir dir;
  write_bytes(dir / "existing.pem", "precious");
  std::filesystem::create_symlink(dir / "target", dir / "link.pem");
  struct Case {
    const char* what;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"existing file", dir / "existing.pem"},
      {"symlink to a new file", dir / "link.pem"},
      {"missing directory", dir / "no/such/dir.pem"},
  };
  for (const auto& c : cases) {
    const auto r = run_release_tool({"keygen", "--out", c.out});
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_TRUE(contains(r.err, "cannot create")) << c.what << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << c.what << ": a public key was printed for a key not written";
  }
  EXPECT_EQ(read_bytes(dir / "existing.pem"), "precious");
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));
}

TEST(ReleaseTool, SignWritesOrderedManifestThatVerifies) {
  TempDir dir;
  const std::string pubkey = make_key(dir / "key.pem");
  write_bytes(dir / "setup.exe", "abc");
  const std::string url = "https://orvane.example/dl/Orvane-setup-0.8.0.exe";

  const auto printed = run_release_tool(
      {"sign", "--key", dir / "key.pem", "--version", "0.8.0", "--file", dir / "setup.exe", "--url", url});
  ASSERT_EQ(printed.exit_code, 0) << printed.err;
  const auto manifest = nlohmann::ordered_json::parse(printed.out);
  std::vector<std::string> keys;
  for (const auto& item : manifest.items())
    keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "url", "sha256", "sig"}));
  EXPECT_EQ(manifest["version"], "0.8.0");
  EXPECT_EQ(manifest["url"], url);
  EXPECT_EQ(manifest["sha256"], SHA256_OF_ABC);

  const auto key = base64_decode(pubkey);
  const auto sig = base64_decode(manifest["sig"].get<std::string>());
  ASSERT_TRUE(key && sig);
  EXPECT_EQ(sig->size(), 64u);
  EXPECT_TRUE(update::ed25519_verify(*key, update::signing_message("0.8.0", SHA256_OF_ABC), *sig));
  EXPECT_FALSE(update::ed25519_verify(*key, update::signing_message("0.8.1", SHA256_OF_ABC), *sig));

  // --out writes the same manifest to a file (Ed25519 signatures are deterministic).
  const auto to_file = run_release_tool({"sign", "--key", dir / "key.pem", "--version", "0.8.0", "--file",
                                         dir / "setup.exe", "--url", url, "--out", dir / "latest.json"});
  ASSERT_EQ(to_file.exit_code, 0) << to_file.err;
  EXPECT_TRUE(to_file.out.empty());
  EXPECT_EQ(read_bytes(dir / "latest.json"), printed.out);

  const auto checked = run_release_tool(
      {"verify", "--pubkey", pubkey, "--manifest", dir / "latest.json", "--file", dir / "setup.exe"});
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  EXPECT_TRUE(contains(checked.out, "OK"));
}

TEST(ReleaseTool, VerifyRejectsWhatIsNotGenuine) {
  TempDir dir;
  const std::string pubkey = make_key(dir / "key.pem");
  const std::string other_pubkey = make_key(dir / "other.pem");
  write_bytes(dir / "setup.exe", pseudo_random_bytes(5000, 1));
  write_bytes(dir / "tampered.exe", "x" + read_bytes(dir / "setup.exe").substr(1));
  write_bytes(dir / "latest.json",
              sign_manifest(dir / "key.pem", "0.8.0", dir / "setup.exe", "https://orvane.example/setup.exe"));
  struct Case {
    const char* what;
    std::string pubkey;
    std::string file;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"changed file", pubkey, dir / "tampered.exe", "sha256 does not match"},
      {"another key", other_pubkey, dir / "setup.exe", "signature not valid"},
  };
  for (const auto& c : cases) {
    const auto r = run_release_tool(
        {"verify", "--pubkey", c.pubkey, "--manifest", dir / "latest.json", "--file", c.file});
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_TRUE(contains(r.out, "REJECTED")) << c.what << ": " << r.out;
    EXPECT_TRUE(contains(r.out, c.reason)) << c.what << ": " << r.out;
  }
}

TEST(ReleaseTool, BadInputFailsClearlyAndWritesNothing) {
  TempDir dir;
  const std::string pubkey = make_key(dir / "key.pem");
  write_bytes(dir / "setup.exe", "abc");
  write_bytes(dir / "garbage.pem", "-----BEGIN PRIVATE KEY-----\nnope\n-----END PRIVATE KEY-----\n");
  write_bytes(dir / "p256.pem", p256_private_pem());
  write_bytes(dir / "not-json.json", "{\"version\":");
  write_bytes(dir / "array.json", "[1,2]");
  write_bytes(dir / "latest.json",
              sign_manifest(dir / "key.pem", "0.8.0", dir / "setup.exe", "https://orvane.example/setup.exe"));
  const std::string key = dir / "key.pem";
  const std::string file = dir / "setup.exe";
  const std::string url = "https://orvane.example/setup.exe";
  const std::string out = dir / "out.json";
  auto sign_with = [&](const std::string& k, const std::string& version, const std::string& f,
                       const std::string& u) {
    return std::vector<std::string>{"sign", "--key", k, "--version", version, "--file",
                                    f,      "--url", u, "--out",     out};
  };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exit_code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no command", {}, 2, "usage:"},
      {"unknown command", {"publish"}, 2, "unknown command publish"},
      {"keygen without --out", {"keygen"}, 2, "missing --out"},
      {"option without value", {"keygen", "--out"}, 2, "--out needs a value"},
      {"empty value", {"keygen", "--out", ""}, 2, "must not be empty"},
      {"unknown option", {"keygen", "--out", dir / "k.pem", "--force", "1"}, 2, "unknown argument --force"},
      {"option twice", {"keygen", "--out", dir / "k1.pem", "--out", dir / "k2.pem"}, 2, "given twice"},
      {"stray word", {"sign", "latest.json"}, 2, "unknown argument latest.json"},
      {"sign without --key",
       {"sign", "--version", "0.8.0", "--file", file, "--url", url},
       2,
       "missing --key"},
      {"missing key file", sign_with(dir / "absent.pem", "0.8.0", file, url), 1, "cannot read key file"},
      {"key file not PEM", sign_with(file, "0.8.0", file, url), 1, "not an Ed25519 private key"},
      {"broken PEM", sign_with(dir / "garbage.pem", "0.8.0", file, url), 1, "not an Ed25519 private key"},
      {"key of another algorithm", sign_with(dir / "p256.pem", "0.8.0", file, url), 1,
       "not an Ed25519 private key"},
      {"missing installer", sign_with(key, "0.8.0", dir / "absent.exe", url), 1, "cannot read installer"},
      {"installer is a directory", sign_with(key, "0.8.0", dir.path().string(), url), 1,
       "cannot read installer"},
      {"version with a suffix", sign_with(key, "0.8.0-beta", file, url), 2, "version must be"},
      {"version with a letter", sign_with(key, "v0.8", file, url), 2, "version must be"},
      {"version with a path", sign_with(key, "../../0.8", file, url), 2, "version must be"},
      {"version with empty part", sign_with(key, "0..8", file, url), 2, "version must be"},
      {"url of another scheme", sign_with(key, "0.8.0", file, "ftp://orvane.example/x"), 2, "url must be"},
      {"url without host", sign_with(key, "0.8.0", file, "https:///x"), 2, "url must be"},
      {"url with a blank", sign_with(key, "0.8.0", file, "https://a.example/x y"), 2, "url must be"},
      {"pubkey not base64",
       {"verify", "--pubkey", "not base64!", "--manifest", dir / "latest.json", "--file", file},
       2,
       "--pubkey must be"},
      {"pubkey too short",
       {"verify", "--pubkey", pubkey.substr(0, 40), "--manifest", dir / "latest.json", "--file", file},
       2,
       "--pubkey must be"},
      {"missing manifest",
       {"verify", "--pubkey", pubkey, "--manifest", dir / "absent.json", "--file", file},
       1,
       "cannot read manifest"},
      {"manifest not JSON",
       {"verify", "--pubkey", pubkey, "--manifest", dir / "not-json.json", "--file", file},
       1,
       "not a JSON object"},
      {"manifest not an object",
       {"verify", "--pubkey", pubkey, "--manifest", dir / "array.json", "--file", file},
       1,
       "not a JSON object"},
      {"verify missing installer",
       {"verify", "--pubkey", pubkey, "--manifest", dir / "latest.json", "--file", dir / "absent.exe"},
       1,
       "cannot read installer"},
  };
  for (const auto& c : cases) {
    const auto r = run_release_tool(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what << ": " << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << c.what << ": " << r.err;
    EXPECT_FALSE(std::filesystem::exists(out)) << c.what << ": wrote a manifest";
  }
  for (const auto& name : {"k.pem", "k1.pem", "k2.pem"}) {
    EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  }
}

TEST(ReleaseTool, HelpDescribesEveryCommand) {
  for (const char* flag : {"--help", "-h"}) {
    const auto r = run_release_tool({flag});
    EXPECT_EQ(r.exit_code, 0) << flag;
    for (const char* command : {"keygen --out", "sign --key", "verify --pubkey"}) {
      EXPECT_TRUE(contains(r.out, command)) << flag << " lacks " << command;
    }
  }
}

}  // namespace
}  // namespace orvane::testing
