#pragma once

// Every built-in setting of the client in one place. Tests never edit these: they pass their
// own values (a loopback server, a test key pair) through parameters.
#if __has_include("orvane_release_key_gen.h")
#include "orvane_release_key_gen.h"
#endif
#ifndef ORVANE_RELEASE_PUBLIC_KEY_GEN
#define ORVANE_RELEASE_PUBLIC_KEY_GEN ""
#endif

namespace orvane::settings {

// Control-plane server; also the base of the update manifests (".../dl/latest.json").
inline constexpr const char* API_BASE_URL = "https://api.orvane.net";
// Host of the invite web links (https://{host}/j/{code}).
inline constexpr const char* INVITE_WEB_HOST = "orvane.net";
inline constexpr const char* DONATION_URL = "https://orvane.net/donate";
inline constexpr const char* SUPPORT_EMAIL = "support@orvane.net";
// Ed25519 public key of the release signer, base64 of the 32 raw bytes, from the build option
// ORVANE_RELEASE_PUBLIC_KEY (a release build sets it; the source holds no key). Empty means
// "no release can be verified", so no update is ever offered.
inline constexpr const char* RELEASE_PUBLIC_KEY = ORVANE_RELEASE_PUBLIC_KEY_GEN;
// Where the update manifests live; the API base by default.
inline constexpr const char* MANIFEST_BASE_URL = API_BASE_URL;

}  // namespace orvane::settings
