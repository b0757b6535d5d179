/*
 * Drives the update network layer (check_for_update, fetch_manifest and download) against a local
 * QtHttpTestServer that serves scripted replies: status codes, bodies cut off or stalled part-way,
 * silence and redirects. Table-driven tests give each case its own server path, so hit counts and
 * files never carry over between cases, and they shorten the time-out only for replies that go
 * silent. Further tests cover https trust by swapping Qt's default SSL configuration, and
 * destinations that cannot be written. The last test runs check, download and verify in that order
 * on a separate thread, against manifests signed by the release tool.
 */
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/qt_http_test_server.h"
#include "tests/tools/release_tool.h"
#include "update/fetch.h"

namespace orvane::update {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orvane::testing::pseudo_random_bytes;
using orvane::testing::QtHttpTestServer;
using orvane::testing::read_bytes;
using orvane::testing::TempDir;
using orvane::testing::write_bytes;
using Ending = QtHttpTestServer::Ending;

// For the servers that go silent: short, to keep the suite fast. Every other request gets the
// real time-out, so a loaded machine cannot turn a good answer into a failure.
constexpr auto SHORT_TIMEOUT = 300ms;

// Picks the time-out for one scripted reply. STALL and SILENT endings never finish, so waiting the
// full MANIFEST_TIMEOUT or DOWNLOAD_TIMEOUT would only slow the suite; every other ending gets the
// normal value passed in.
std::chrono::milliseconds timeout_for(const QtHttpTestServer::Reply& reply,
                                      std::chrono::milliseconds normal) {
  const bool silent = reply.ending == Ending::STALL || reply.ending == Ending::SILENT;
  return silent ? SHORT_TIMEOUT : normal;
}

// A loopback URL on which nothing listens.
std::string refused_url() {
  // Binds loopback port 0 so the OS picks a free port, reads its number, then closes the listener
  // so that a connection to it is refused. It throws when binding fails, so a caller never gets a
  // URL built on port 0.
  QTcpServer probe;
  if (!probe.listen(QHostAddress::LocalHost, 0))
    throw std::runtime_error("cannot probe a port");
  const auto port = probe.serverPort();
  probe.close();
  return "http://127.0.0.1:" + std::to_string(port) + "/dl/latest.json";
}

// Each case maps one reply to an offer equal to the parsed body, no offer, or a ManifestError. In
// this table the two ERROR cases are bodies that parse as JSON but are neither an object nor null.
// Bad statuses, unparsable bodies, broken transfers and silence all give nothing.
TEST(UpdateFetch, CheckForUpdateAgainstALiveServer) {
  QtHttpTestServer server;
  // A newer manifest, reused with 404, 500 and broken endings to show that a newer body alone
  // never earns an offer.
  const std::string newer = R"({"version":"0.8.0","url":"http://127.0.0.1/x","sha256":"00","sig":"AA=="})";
  enum class Outcome { OFFERED, NONE, ERROR };
  struct Case {
    const char* what;
    QtHttpTestServer::Reply reply;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"newer", {200, newer}, Outcome::OFFERED},
      {"same", {200, R"({"version":"0.7.3"})"}, Outcome::NONE},
      {"older", {200, R"({"version":"0.7.2"})"}, Outcome::NONE},
      {"3.x client ignores 0.x", {200, R"({"version":"0.7.10"})"}, Outcome::NONE},
      {"no version", {200, R"({"url":"x"})"}, Outcome::NONE},
      {"404 with a newer body", {404, newer}, Outcome::NONE},
      {"500 with a newer body", {500, newer}, Outcome::NONE},
      {"not JSON", {200, "<html>maintenance</html>"}, Outcome::NONE},
      {"empty body", {200, ""}, Outcome::NONE},
      {"empty object", {200, "{}"}, Outcome::NONE},
      {"null", {200, "null"}, Outcome::NONE},
      {"non-object JSON", {200, R"([{"version":"0.8.0"}])"}, Outcome::ERROR},
      {"a bare version string", {200, R"("0.8.0")"}, Outcome::ERROR},
      {"cut off mid-transfer", {200, newer, Ending::CUT_OFF, newer.size() / 2}, Outcome::NONE},
      {"cut off before the last byte", {200, newer, Ending::CUT_OFF, newer.size() - 1}, Outcome::NONE},
      {"stalls mid-body", {200, newer, Ending::STALL, newer.size() / 2}, Outcome::NONE},
      {"never answers", {200, newer, Ending::SILENT}, Outcome::NONE},
  };
  // n gives each case a distinct path, so server.hits counts only that case's request.
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = "/dl/case" + std::to_string(n++) + ".json";
    server.serve(path, c.reply);
    // A case whose label starts with "3.x" runs as client 3.1.2, so manifest 0.7.10 is older than
    // the client. Every other case runs as 0.7.3.
    const std::string current = std::string(c.what).rfind("3.x", 0) == 0 ? "3.1.2" : "0.7.3";
    const auto check = [&] {
      return check_for_update(current, server.url(path), timeout_for(c.reply, MANIFEST_TIMEOUT));
    };
    switch (c.outcome) {
      case Outcome::OFFERED: {
        const auto offered = check();
        ASSERT_TRUE(offered.has_value()) << c.what;
        // The offer is the whole manifest object, compared with the served body parsed a second
        // time.
        EXPECT_EQ(*offered, json::parse(c.reply.body)) << c.what;
        break;
      }
      case Outcome::NONE:
        EXPECT_EQ(check(), std::nullopt) << c.what;
        break;
      case Outcome::ERROR:
        EXPECT_THROW(check(), ManifestError) << c.what;
        break;
    }
    // Exactly one request per case, whatever the outcome, including time-outs and error statuses.
    EXPECT_EQ(server.hits(path), 1) << c.what;
  }
}

// fetch_manifest accepts any parsable JSON, even an array or 0, and leaves the object check to its
// callers. Every URL in the failing list (404, refused port, file and ftp schemes, malformed or
// empty text) must give nullopt rather than throw.
TEST(UpdateFetch, FetchManifestReturnsAnyJsonOrNothing) {
  QtHttpTestServer server;
  server.serve("/array", {200, "[1,2]"});
  server.serve("/zero", {200, "0"});
  EXPECT_EQ(fetch_manifest(server.url("/array")), json::parse("[1,2]"));
  EXPECT_EQ(fetch_manifest(server.url("/zero")), json(0));
  const std::vector<std::string> failing = {
      server.url("/absent"),
      refused_url(),
      "file:///etc/hostname",
      "not a url",
      "",
      "http://",
      "ftp://127.0.0.1/dl/latest.json",
  };
  for (const auto& url : failing) {
    EXPECT_EQ(fetch_manifest(url), std::nullopt) << url;
  }
}

// download writes into dest as bytes arrive. A complete 200 reply replaces any earlier file; a bad
// status or a server that never answers leaves dest as it was; a transfer that breaks after some
// data arrived leaves a strict prefix of the body.
TEST(UpdateFetch, DownloadStreamsTheWholeBodyOrFails) {
  QtHttpTestServer server;
  TempDir dir;
  // Five full chunks plus 123 bytes, so the body spans several chunk writes and ends on a partial
  // one. The earlier file is eight chunks, longer than the body, so an exact match afterwards
  // shows that dest was truncated and not overwritten in place.
  const std::string body = pseudo_random_bytes(5 * DOWNLOAD_CHUNK + 123, 9);
  const std::string previous = pseudo_random_bytes(8 * DOWNLOAD_CHUNK, 10);
  struct Case {
    const char* what;
    QtHttpTestServer::Reply reply;
    bool ok;
    // What `dest` holds afterwards: the body, the earlier file, nothing, or a strict prefix.
    enum { BODY, PREVIOUS, ABSENT, PARTIAL } left;
    bool existing = true;  // an earlier, longer file sits at `dest`
  };
  const std::vector<Case> cases = {
      {"whole body over an earlier file", {200, body}, true, Case::BODY},
      {"whole body, no earlier file", {200, body}, true, Case::BODY, false},
      {"empty body", {200, ""}, true, Case::BODY},
      {"404 leaves the earlier file", {404, body}, false, Case::PREVIOUS},
      {"404, no earlier file", {404, body}, false, Case::ABSENT, false},
      {"503", {503, body}, false, Case::PREVIOUS},
      {"cut off mid-transfer", {200, body, Ending::CUT_OFF, 2 * DOWNLOAD_CHUNK + 7}, false, Case::PARTIAL},
      {"cut off one byte short", {200, body, Ending::CUT_OFF, body.size() - 1}, false, Case::PARTIAL},
      {"stalls mid-body", {200, body, Ending::STALL, DOWNLOAD_CHUNK}, false, Case::PARTIAL},
      {"never answers", {200, body, Ending::SILENT}, false, Case::PREVIOUS},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = "/dl/file" + std::to_string(n++);
    server.serve(path, c.reply);
    // n was already incremented on the path line, so file names count from 1 while paths count
    // from 0; each case still gets its own dest.
    const auto dest = dir.path() / ("Orvane-setup-" + std::to_string(n) + ".AppImage");
    // Every case writes the longer earlier file first unless it sets existing to false.
    if (c.existing)
      write_bytes(dest, previous);
    EXPECT_EQ(download(server.url(path), dest, timeout_for(c.reply, DOWNLOAD_TIMEOUT)), c.ok) << c.what;
    switch (c.left) {
      case Case::BODY:
        EXPECT_EQ(read_bytes(dest), c.reply.body) << c.what;
        break;
      case Case::PREVIOUS:
        EXPECT_EQ(read_bytes(dest), previous) << c.what;
        break;
      case Case::ABSENT:
        EXPECT_FALSE(std::filesystem::exists(dest)) << c.what;
        break;
      case Case::PARTIAL: {
        // Whatever arrived stays, but it is never the whole file.
        const std::string left = read_bytes(dest);
        // A cut at 2 * DOWNLOAD_CHUNK + 7 sends only that many bytes, so whatever is left must be
        // shorter than the body and equal to its start.
        EXPECT_LT(left.size(), body.size()) << c.what;
        EXPECT_EQ(left, body.substr(0, left.size())) << c.what;
        break;
      }
    }
  }
}

// A 302 for the manifest and a 301 for the installer must both be followed to their /cdn targets;
// the last reply field carries the target URL.
TEST(UpdateFetch, FollowsRedirects) {
  QtHttpTestServer server;
  TempDir dir;
  // One chunk plus three bytes, so the redirected download still crosses a chunk boundary.
  const std::string body = pseudo_random_bytes(DOWNLOAD_CHUNK + 3, 12);
  server.serve("/dl/latest.json", {302, "moved", Ending::COMPLETE, 0, server.url("/cdn/latest.json")});
  server.serve("/cdn/latest.json", {200, R"({"version":"0.8.0"})"});
  server.serve("/dl/setup", {301, "moved", Ending::COMPLETE, 0, server.url("/cdn/setup")});
  server.serve("/cdn/setup", {200, body});
  EXPECT_EQ(check_for_update("0.7.3", server.url("/dl/latest.json")), json::parse(R"({"version":"0.8.0"})"));
  EXPECT_TRUE(download(server.url("/dl/setup"), dir.path() / "setup"));
  EXPECT_EQ(read_bytes(dir.path() / "setup"), body);
  // After the redirect, the target is fetched exactly once.
  EXPECT_EQ(server.hits("/cdn/setup"), 1);
}

// An https server whose certificate nobody vouches for is refused; the same server is used once
// its certificate is trusted, which shows that the refusal is the certificate check.
TEST(UpdateFetch, HttpsVerifiesTheServerCertificate) {
  // Every later step needs a TLS backend in Qt, so the test stops here without one.
  ASSERT_TRUE(QSslSocket::supportsSsl());
  const auto identity = orvane::testing::make_self_signed_identity();
  QtHttpTestServer server(identity);
  TempDir dir;
  server.serve("/dl/latest.json", {200, R"({"version":"0.8.0"})"});
  server.serve("/dl/setup", {200, "installer"});
  // Makes sure the server really speaks https; a refusal over plain http would prove nothing about
  // certificates.
  ASSERT_EQ(server.url("/").rfind("https://", 0), 0u);

  // With the default trust store the self-signed certificate fails verification: no offer, a
  // failed download, and no file created.
  EXPECT_EQ(check_for_update("0.7.3", server.url("/dl/latest.json")), std::nullopt);
  EXPECT_FALSE(download(server.url("/dl/setup"), dir.path() / "untrusted"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "untrusted"));

  // Adds the test certificate as a CA to a copy of the process-wide default configuration and puts
  // the original back after both calls. No assertion sits between the set and the restore, so a
  // failure cannot return early and leave the trusting configuration active for later tests.
  const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
  QSslConfiguration trusting = original;
  trusting.addCaCertificate(QSslCertificate(QByteArray::fromStdString(identity.certificate_pem)));
  QSslConfiguration::setDefaultConfiguration(trusting);
  const auto offered = check_for_update("0.7.3", server.url("/dl/latest.json"));
  const bool downloaded = download(server.url("/dl/setup"), dir.path() / "trusted");
  QSslConfiguration::setDefaultConfiguration(original);
  EXPECT_EQ(offered, json::parse(R"({"version":"0.8.0"})"));
  EXPECT_TRUE(downloaded);
  EXPECT_EQ(read_bytes(dir.path() / "trusted"), "installer");
}

// Each case must make download return false. /dev/full accepts opening but fails every write for
// lack of space, so the disk-full path is reached only after data arrives.
TEST(UpdateFetch, DownloadRefusesWhatItCannotFetchOrWrite) {
  QtHttpTestServer server;
  TempDir dir;
  server.serve("/dl/setup", {200, "installer"});
  // Four chunks give the /dev/full case data to write.
  server.serve("/dl/big", {200, pseudo_random_bytes(4 * DOWNLOAD_CHUNK, 13)});
  struct Case {
    const char* what;
    std::string url;
    std::filesystem::path dest;
  };
  const std::vector<Case> cases = {
      {"missing directory", server.url("/dl/setup"), dir.path() / "no" / "such" / "file"},
      {"destination is a directory", server.url("/dl/setup"), dir.path()},
      {"disk full while writing", server.url("/dl/big"), "/dev/full"},
      {"refused connection", refused_url(), dir.path() / "a"},
      {"file URL", "file:///etc/hostname", dir.path() / "b"},
      {"not a URL", "::", dir.path() / "c"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(download(c.url, c.dest)) << c.what;
  }
  // The file: URL must not leave even an empty file at its destination.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "b"));
}

// The whole road as the update worker takes it, on a thread of its own: check, download,
// verify, against manifests made by the release tool.
TEST(UpdateFetch, FindsDownloadsAndProvesARelease) {
  // The whole chain, fed with a manifest signed by the release tool; only the installer reply
  // changes between cases.
  QtHttpTestServer server;
  TempDir dir;
  // make_key writes a private key to key.pem and returns the public key text that verify takes as
  // its key.
  const std::string pubkey = orvane::testing::make_key(dir / "key.pem");
  const std::string installer = pseudo_random_bytes(3 * DOWNLOAD_CHUNK + 1, 11);
  write_bytes(dir / "built.bin", installer);
  // Signs version 0.8.0 over the built file, with url pointing at the server path that each case
  // serves below.
  const std::string manifest_text = orvane::testing::sign_manifest(
      dir / "key.pem", "0.8.0", dir / "built.bin", server.url("/dl/Orvane-setup-0.8.0"));
  const std::string base = server.url("");
  server.serve("/dl/latest.json", {200, manifest_text});
  // Both manifest paths serve the same manifest, so manifest_url(base) finds it on whichever
  // platform the test runs.
  server.serve("/dl/latest-linux.json", {200, manifest_text});

  struct Case {
    const char* what;
    QtHttpTestServer::Reply installer_reply;
    bool downloaded;
    bool genuine;
  };
  std::string tampered = installer;
  // XOR 0x40 flips one bit of the middle byte. The length stays the same, so only the hash can
  // tell the files apart.
  tampered[tampered.size() / 2] ^= 0x40;
  const std::vector<Case> cases = {
      {"genuine", {200, installer}, true, true},
      {"replaced on the server", {200, tampered}, true, false},
      {"cut off", {200, installer, Ending::CUT_OFF, installer.size() / 2}, false, false},
  };
  for (const auto& c : cases) {
    server.serve("/dl/Orvane-setup-0.8.0", c.installer_reply);
    std::optional<json> manifest;
    bool downloaded = false;
    bool genuine = false;
    const auto dest = dir.path() / ("Orvane-setup-0.8.0" + download_suffix());
    // The results are written through captured references and read only after join, so the test
    // thread never touches them while the worker runs.
    std::thread worker([&] {
      manifest = check_for_update("0.7.3", manifest_url(base));
      if (!manifest)
        return;
      downloaded = download((*manifest)["url"].get<std::string>(), dest);
      genuine = verify(dest, *manifest, pubkey);
    });
    worker.join();
    // The manifest is found in every case. The cut-off case fails the download, and the partial
    // file then fails verify.
    ASSERT_TRUE(manifest.has_value()) << c.what;
    EXPECT_EQ(downloaded, c.downloaded) << c.what;
    EXPECT_EQ(genuine, c.genuine) << c.what;
  }
}

}  // namespace
}  // namespace orvane::update
