/*
 * Builds and checks update manifests: the URL and installer suffix for each platform, the signed
 * message, the manifest object, and verify. verify recomputes the file's SHA-256, compares it with
 * the manifest's text and checks the Ed25519 signature over version and hash. parse_manifest and
 * offered_update make the decision on a fetched body: any JSON parses, empty values mean no
 * update, anything else must be an object with a newer version.
 */
#include "update/manifest.h"

#include "update/crypto.h"

namespace orvane::update {
namespace {

// A member as text, or none when it is absent or not a string.
std::optional<std::string> text_member(const nlohmann::json& object, const char* name) {
  // nlohmann's find returns end() on a value that is not an object, so a non-object reads as
  // absent here.
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string())
    return std::nullopt;
  return it->get<std::string>();
}

bool is_empty_value(const nlohmann::json& value) {
  // A truthiness test: null, false, numeric zero, "" and empty containers are empty; types that
  // fall to default count as not empty.
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return true;
    case nlohmann::json::value_t::boolean:
      return !value.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // All three number kinds are compared as double, so 0, 0u and 0.0 are each empty.
      return value.get<double>() == 0.0;
    case nlohmann::json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      return value.empty();
    default:
      return false;
  }
}

}  // namespace

std::string manifest_url(std::string_view base, ReleasePlatform platform) {
  // Trailing slashes are stripped so the path's own leading slash is not doubled: "x//" becomes
  // "x" before "/dl/latest.json" is appended.
  while (!base.empty() && base.back() == '/')
    base.remove_suffix(1);
  std::string url(base);
  url += platform == ReleasePlatform::LINUX ? LINUX_MANIFEST_PATH : WINDOWS_MANIFEST_PATH;
  return url;
}

std::string download_suffix(ReleasePlatform platform) {
  return platform == ReleasePlatform::LINUX ? ".AppImage" : ".exe";
}

std::string signing_message(std::string_view version, std::string_view sha256_hex) {
  std::string message;
  message.reserve(version.size() + 1 + sha256_hex.size());
  message.append(version);
  message.push_back('\n');
  message.append(sha256_hex);
  return message;
}

nlohmann::ordered_json make_manifest(const std::string& version, const std::string& url,
                                     const std::string& sha256_hex, const std::string& sig_b64) {
  // ordered_json keeps insertion order, so the members serialize as version, url, sha256, sig.
  nlohmann::ordered_json manifest;
  manifest["version"] = version;
  manifest["url"] = url;
  manifest["sha256"] = sha256_hex;
  manifest["sig"] = sig_b64;
  return manifest;
}

bool verify(const std::filesystem::path& installer_path, const nlohmann::json& manifest,
            std::string_view public_key_b64) noexcept {
  try {
    // An empty key or a non-object manifest fails before any file is read.
    if (public_key_b64.empty() || !manifest.is_object())
      return false;
    const std::string actual = sha256_file(installer_path);
    // The hash is compared as exact text with sha256_file's output, and the signature is then
    // checked over the hash just computed, not over the manifest's copy.
    if (text_member(manifest, "sha256") != actual)
      return false;
    const auto version = text_member(manifest, "version");
    const auto sig_b64 = text_member(manifest, "sig");
    if (!version || !sig_b64)
      return false;
    const auto key = base64_decode(public_key_b64);
    const auto sig = base64_decode(*sig_b64);
    if (!key || !sig)
      return false;
    return ed25519_verify(*key, signing_message(*version, actual), *sig);
  } catch (...) {
    return false;
  }
}

std::optional<nlohmann::json> parse_manifest(std::string_view body) noexcept {
  try {
    // With allow_exceptions false, bad JSON yields a discarded value instead of an exception; the
    // catch covers other throws.
    auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded())
      return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<nlohmann::json> offered_update(const std::optional<nlohmann::json>& manifest,
                                             std::string_view current) {
  // The empty test comes before the object test, so null or {} means no update rather than an
  // error.
  if (!manifest || is_empty_value(*manifest))
    return std::nullopt;
  if (!manifest->is_object())
    throw ManifestError("update manifest is not a JSON object");
  // A missing or non-text version becomes "" and is left to is_newer to rank.
  const std::string version = text_member(*manifest, "version").value_or("");
  if (!is_newer(version, current))
    return std::nullopt;
  return manifest;
}

}  // namespace orvane::update
