/*
 * Unit tests for the manifest and crypto helpers: platform URLs and suffixes, the layout of the
 * signed message, strict base64, chunked file hashing, manifest parsing, the offer decision and
 * the version check. UpdateVerify makes three manifests once per suite with the release tool and
 * two keys, then runs verify over a long table of altered files, manifests and keys. The last test
 * calls the network functions with no QCoreApplication and expects each to return its failure
 * value without creating a file.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "tests/tools/release_tool.h"
#include "update/crypto.h"
#include "update/fetch.h"
#include "update/manifest.h"

namespace orvane::update {
namespace {

using nlohmann::json;
using orvane::testing::pseudo_random_bytes;
using orvane::testing::read_bytes;
using orvane::testing::TempDir;
using orvane::testing::write_bytes;

std::string reference_sha256(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // EVP_Digest writes the digest length into size, 32 bytes for SHA-256, so only those bytes reach
  // to_hex.
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return to_hex(std::span(digest.data(), size));
}

TEST(UpdateManifest, UrlAndSuffixPerPlatform) {
  struct Case {
    const char* base;
    ReleasePlatform platform;
    const char* url;
    const char* suffix;
  };
  const std::vector<Case> cases = {
      {"https://api.example", ReleasePlatform::LINUX, "https://api.example/dl/latest-linux.json",
       ".AppImage"},
      {"https://api.example", ReleasePlatform::WINDOWS, "https://api.example/dl/latest.json", ".exe"},
      {"http://127.0.0.1:8080/", ReleasePlatform::WINDOWS, "http://127.0.0.1:8080/dl/latest.json", ".exe"},
  };
  // The third case shows that a trailing slash on the base is not doubled before /dl.
  for (const auto& c : cases) {
    EXPECT_EQ(manifest_url(c.base, c.platform), c.url) << c.base;
    EXPECT_EQ(download_suffix(c.platform), c.suffix);
  }
  // MANIFEST_URL stays on the latest.json path, while manifest_url() with no argument picks the
  // file for the platform it was built for.
  const std::string base = settings::MANIFEST_BASE_URL;
  EXPECT_EQ(MANIFEST_URL, base + "/dl/latest.json");
#ifdef __linux__
  EXPECT_EQ(manifest_url(), base + "/dl/latest-linux.json");
  EXPECT_EQ(download_suffix(), ".AppImage");
#else
  EXPECT_EQ(manifest_url(), base + "/dl/latest.json");
  EXPECT_EQ(download_suffix(), ".exe");
#endif
}

TEST(UpdateManifest, SigningMessageIsVersionLineFeedHash) {
  const std::string hash(64, 'a');
  const std::string message = signing_message("0.7.3", hash);
  // Five version characters, one line feed and 64 hash characters make 70.
  EXPECT_EQ(message.size(), 70u);
  EXPECT_EQ(message, "0.7.3\n" + hash);
  // Empty inputs still keep the line feed that separates them.
  EXPECT_EQ(signing_message("", ""), "\n");
  EXPECT_EQ(signing_message("1.10", "ff"), std::string("1.10\nff"));
}

TEST(UpdateCrypto, Base64IsStrict) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  const std::vector<Case> cases = {
      {"", std::string()},
      {"YQ==", std::string("a")},
      {"YWI=", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"YQ", std::nullopt},  // length not a multiple of four
      {"YQ=", std::nullopt},
      {"YQ===", std::nullopt},
      {"Y===", std::nullopt},
      {"====", std::nullopt},
      {"YR==", std::nullopt},  // non-canonical: stray bits under the padding
      {"YWJ=", std::nullopt},
      {"Y=Q=", std::nullopt},  // padding in the middle
      {" YWJj", std::nullopt},
      {"YWJj\n", std::nullopt},
      {"YW Jj", std::nullopt},
      {"YW-j", std::nullopt},  // URL-safe alphabet is not standard base64
      {"YW_j", std::nullopt},
      {"YW!j", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto decoded = base64_decode(c.text);
    if (!c.bytes) {
      EXPECT_FALSE(decoded.has_value()) << '"' << c.text << '"';
      continue;
    }
    ASSERT_TRUE(decoded.has_value()) << '"' << c.text << '"';
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes) << c.text;
    // Every accepted text must encode back to itself, which together with the rejected cases shows
    // that decoding accepts only canonical text.
    EXPECT_EQ(base64_encode(*decoded), c.text);
  }
  // Sizes around the three-byte groups and at 32 and 64. The encoded length is 4 * ceil(size / 3);
  // for 31 bytes, (31 + 2) / 3 = 11 groups, giving 44 characters.
  for (std::size_t size : {0u, 1u, 2u, 3u, 31u, 32u, 64u, 65u}) {
    const std::string raw = pseudo_random_bytes(size, static_cast<unsigned>(size));
    const Bytes bytes(raw.begin(), raw.end());
    const std::string text = base64_encode(bytes);
    EXPECT_EQ(text.size(), 4 * ((size + 2) / 3));
    EXPECT_EQ(base64_decode(text), bytes) << size;
  }
}

TEST(UpdateCrypto, Sha256FileReadsEveryChunk) {
  TempDir dir;
  write_bytes(dir / "abc", "abc");
  // Fixed expected digests for a three-byte file and an empty one.
  EXPECT_EQ(sha256_file(dir / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  write_bytes(dir / "empty", "");
  EXPECT_EQ(sha256_file(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Sizes just below, at and above SHA256_FILE_CHUNK, and past two chunks, so a lost or repeated
  // tail chunk changes the digest.
  for (std::size_t size :
       {SHA256_FILE_CHUNK - 1, SHA256_FILE_CHUNK, SHA256_FILE_CHUNK + 1, 2 * SHA256_FILE_CHUNK + 5}) {
    const std::string bytes = pseudo_random_bytes(size, 7);
    write_bytes(dir / "big", bytes);
    EXPECT_EQ(sha256_file(dir / "big"), reference_sha256(bytes)) << size;
  }
  // A missing file and a directory both throw runtime_error instead of hashing nothing.
  EXPECT_THROW(sha256_file(dir / "absent"), std::runtime_error);
  EXPECT_THROW(sha256_file(dir.path()), std::runtime_error);
}

// Manifests made by the real release tool with two test keys.
class UpdateVerify : public ::testing::Test {
 protected:
  // Built once for the suite, since every manifest goes through the release tool. dir_ lives on
  // the heap until TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    key_ = orvane::testing::make_key(*dir_ / "key.pem");
    other_key_ = orvane::testing::make_key(*dir_ / "other.pem");
    // Three 64 KiB blocks plus 17 bytes, so the file ends on a partial block.
    installer_ = pseudo_random_bytes(3 * 65536 + 17, 42);
    write_bytes(*dir_ / "setup.exe", installer_);
    const std::string url = "https://orvane.example/dl/Orvane-setup-0.8.0.exe";
    genuine_ =
        json::parse(orvane::testing::sign_manifest(*dir_ / "key.pem", "0.8.0", *dir_ / "setup.exe", url));
    by_other_key_ =
        json::parse(orvane::testing::sign_manifest(*dir_ / "other.pem", "0.8.0", *dir_ / "setup.exe", url));
    // Signed over 0.9.0; one case later relabels it 0.8.0 to show that the signature covers the
    // version.
    for_other_version_ =
        json::parse(orvane::testing::sign_manifest(*dir_ / "key.pem", "0.9.0", *dir_ / "setup.exe", url));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static TempDir* dir_;
  static std::string key_, other_key_, installer_;
  static json genuine_, by_other_key_, for_other_version_;
};
TempDir* UpdateVerify::dir_ = nullptr;
std::string UpdateVerify::key_, UpdateVerify::other_key_, UpdateVerify::installer_;
json UpdateVerify::genuine_, UpdateVerify::by_other_key_, UpdateVerify::for_other_version_;

std::string upper(std::string s) {
  for (auto& c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Base64 of size bytes of 0x11. The text is well formed, but its decoded length is wrong for a key
// or a signature.
std::string b64(std::size_t size) {
  const std::string raw(size, '\x11');
  return base64_encode(Bytes(raw.begin(), raw.end()));
}

TEST_F(UpdateVerify, AcceptsOnlyTheGenuinePair) {
  const std::string sig = genuine_["sig"];
  auto with = [](json m, const char* member, json value) {
    m[member] = std::move(value);
    return m;
  };
  auto without = [](json m, const char* member) {
    m.erase(member);
    return m;
  };
  struct Case {
    const char* what;
    std::string file_bytes;  // written to the installer path before the check
    json manifest;
    std::string key;
    bool accepted;
  };
  // Flips the lowest bit of byte 1000 and keeps the length the same.
  const std::string changed =
      installer_.substr(0, 1000) + static_cast<char>(installer_[1000] ^ 0x01) + installer_.substr(1001);
  const std::vector<Case> cases = {
      {"genuine", installer_, genuine_, key_, true},
      {"extra members are ignored", installer_, with(genuine_, "notes", "hi"), key_, true},
      {"one changed byte", changed, genuine_, key_, false},
      {"truncated file", installer_.substr(0, installer_.size() - 1), genuine_, key_, false},
      {"first chunk only", installer_.substr(0, 65536), genuine_, key_, false},
      {"one byte too many", installer_ + "x", genuine_, key_, false},
      {"empty file", "", genuine_, key_, false},
      {"hash in capitals", installer_, with(genuine_, "sha256", upper(genuine_["sha256"])), key_, false},
      {"hash with a line feed", installer_,
       with(genuine_, "sha256", genuine_["sha256"].get<std::string>() + "\n"), key_, false},
      {"hash not text", installer_, with(genuine_, "sha256", 1), key_, false},
      {"signed by another key", installer_, by_other_key_, key_, false},
      {"the other key's own manifest", installer_, by_other_key_, other_key_, true},
      {"genuine manifest, other key", installer_, genuine_, other_key_, false},
      {"signed over another version", installer_, with(for_other_version_, "version", "0.8.0"), key_, false},
      {"version changed", installer_, with(genuine_, "version", "0.8.1"), key_, false},
      {"version not text", installer_, with(genuine_, "version", 0.8), key_, false},
      {"no version", installer_, without(genuine_, "version"), key_, false},
      {"no sha256", installer_, without(genuine_, "sha256"), key_, false},
      {"no sig", installer_, without(genuine_, "sig"), key_, false},
      {"sig not text", installer_, with(genuine_, "sig", json::array()), key_, false},
      {"sig bad base64", installer_, with(genuine_, "sig", "!" + sig.substr(1)), key_, false},
      {"sig with a line feed", installer_, with(genuine_, "sig", sig.substr(0, 60) + "\n" + sig.substr(60)),
       key_, false},
      {"sig cut short", installer_, with(genuine_, "sig", sig.substr(0, sig.size() - 4)), key_, false},
      {"sig of 63 bytes", installer_, with(genuine_, "sig", b64(63)), key_, false},
      {"sig of 65 bytes", installer_, with(genuine_, "sig", b64(65)), key_, false},
      {"sig empty", installer_, with(genuine_, "sig", ""), key_, false},
      {"empty key", installer_, genuine_, "", false},
      {"key bad base64", installer_, genuine_, "*" + key_.substr(1), false},
      {"key of 31 bytes", installer_, genuine_, b64(31), false},
      {"key of 33 bytes", installer_, genuine_, b64(33), false},
      {"manifest an array", installer_, json::array({genuine_}), key_, false},
      {"manifest null", installer_, json(), key_, false},
      {"manifest a string", installer_, json(genuine_.dump()), key_, false},
  };
  const std::string path = *dir_ / "checked.exe";
  for (const auto& c : cases) {
    // The installer file is rewritten before each case, so no case sees bytes left by the one
    // before.
    write_bytes(path, c.file_bytes);
    EXPECT_EQ(verify(path, c.manifest, c.key), c.accepted) << c.what;
  }
  // A missing file and a directory must be refused, not throw.
  EXPECT_FALSE(verify(*dir_ / "absent.exe", genuine_, key_)) << "missing file";
  EXPECT_FALSE(verify(dir_->path(), genuine_, key_)) << "a directory";
}

TEST_F(UpdateVerify, BuiltInKeyNeverAcceptsATestRelease) {
  // A release signed by a test key must never pass under the key the client trusts, and with
  // no built-in key nothing passes at all.
  EXPECT_FALSE(verify(*dir_ / "setup.exe", genuine_));
  // With an empty PUBLIC_KEY_B64, even a release signed by another key must fail. Otherwise the
  // built-in key must decode to exactly ED25519_PUBLIC_KEY_BYTES.
  if (std::string(PUBLIC_KEY_B64).empty()) {
    EXPECT_FALSE(verify(*dir_ / "setup.exe", by_other_key_));
  } else {
    EXPECT_EQ(base64_decode(PUBLIC_KEY_B64).value_or(Bytes{}).size(), ED25519_PUBLIC_KEY_BYTES);
  }
}

// The body must be exactly one JSON value, with whitespace allowed around it. A second value, a
// trailing comma, markup or invalid UTF-8 gives nullopt.
TEST(UpdateManifest, ParsesAnyJsonAndNothingElse) {
  struct Case {
    const char* body;
    bool parsed;
  };
  const std::vector<Case> cases = {
      {R"({"version":"0.8.0"})", true},
      {"[1,2]", true},
      {"null", true},
      {" 0 ", true},
      {"\"x\"", true},
      {"", false},
      {"{", false},
      {"{} {}", false},
      {"<html>404</html>", false},
      {"{\"a\":1,}", false},
      {"\xff\xfe", false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_manifest(c.body);
    EXPECT_EQ(parsed.has_value(), c.parsed) << c.body;
    if (parsed) {
      EXPECT_EQ(*parsed, json::parse(c.body)) << c.body;
    }
  }
}

// Parts compare as numbers, so 0.7.10 is newer than 0.7.3. In this table a missing manifest, null,
// false, zero, the empty string and the empty array or object give nothing, as does an object
// without a string version. true, 1, a non-empty string and a non-empty array throw ManifestError.
TEST(UpdateManifest, OffersOnlyANewerVersionFromAnObject) {
  enum class Outcome { OFFERED, NONE, ERROR };
  struct Case {
    const char* manifest;  // nullptr: nothing was fetched
    const char* current;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {R"({"version":"0.8.0","url":"u"})", "0.7.3", Outcome::OFFERED},
      {R"({"version":"0.7.10"})", "0.7.3", Outcome::OFFERED},
      {R"({"version":"0.7.3"})", "0.7.3", Outcome::NONE},
      {R"({"version":"0.7.2"})", "0.7.3", Outcome::NONE},
      {R"({"version":"0.7.3"})", "3.1.2", Outcome::NONE},
      {R"({"version":""})", "0.7.3", Outcome::NONE},
      {R"({"url":"u"})", "0.7.3", Outcome::NONE},
      {R"({"version":1})", "0.7.3", Outcome::NONE},
      {R"({"version":null})", "0.7.3", Outcome::NONE},
      {nullptr, "0.7.3", Outcome::NONE},
      {"null", "0.7.3", Outcome::NONE},
      {"false", "0.7.3", Outcome::NONE},
      {"0", "0.7.3", Outcome::NONE},
      {"0.0", "0.7.3", Outcome::NONE},
      {"\"\"", "0.7.3", Outcome::NONE},
      {"[]", "0.7.3", Outcome::NONE},
      {"{}", "0.7.3", Outcome::NONE},
      {"true", "0.7.3", Outcome::ERROR},
      {"1", "0.7.3", Outcome::ERROR},
      {"\"0.8.0\"", "0.7.3", Outcome::ERROR},
      {R"([{"version":"0.8.0"}])", "0.7.3", Outcome::ERROR},
  };
  for (const auto& c : cases) {
    // A null c.manifest stands for the case where nothing was fetched, so the manifest is nullopt.
    const std::optional<json> manifest =
        c.manifest ? std::optional<json>(json::parse(c.manifest)) : std::nullopt;
    const std::string what = c.manifest ? c.manifest : "(nothing)";
    switch (c.outcome) {
      case Outcome::OFFERED: {
        const auto offered = offered_update(manifest, c.current);
        ASSERT_TRUE(offered.has_value()) << what;
        EXPECT_EQ(*offered, *manifest) << what;
        break;
      }
      case Outcome::NONE:
        EXPECT_EQ(offered_update(manifest, c.current), std::nullopt) << what;
        break;
      case Outcome::ERROR:
        EXPECT_THROW(offered_update(manifest, c.current), ManifestError) << what;
        break;
    }
  }
}

TEST(UpdateManifest, VersionCheckDefaultsToTheApplicationVersion) {
  EXPECT_FALSE(is_newer(APP_VERSION));
  const std::vector<VersionPart> own = read_version(APP_VERSION);
  std::vector<VersionPart> next = own;
  // Raises the last part by one (0.7.3 becomes 0.7.4) and joins the parts with dots again; stoll
  // throws if that part is not a number.
  next.back() = std::to_string(std::stoll(next.back()) + 1);
  std::string text;
  for (const auto& p : next)
    text += (text.empty() ? "" : ".") + p;
  EXPECT_TRUE(is_newer(text)) << text << " vs " << APP_VERSION;
  // 0.0.0 is not newer than the application version.
  EXPECT_FALSE(is_newer("0.0.0")) << APP_VERSION;
}

// This suite has no QCoreApplication: the network calls must fail cleanly, not crash or hang.
TEST(UpdateManifest, NetworkCallsWithoutAnApplicationFail) {
  TempDir dir;
  // Each call returns its failure value, and the failed download leaves no file at its
  // destination.
  EXPECT_EQ(fetch_manifest("http://127.0.0.1:9/dl/latest.json"), std::nullopt);
  EXPECT_EQ(check_for_update("0.7.3", "http://127.0.0.1:9/dl/latest.json"), std::nullopt);
  EXPECT_FALSE(download("http://127.0.0.1:9/setup", dir.path() / "setup"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "setup"));
}

}  // namespace
}  // namespace orvane::update
