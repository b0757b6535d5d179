/*
 * Tests the client's link building blocks: the reconnect backoff, endpoint resolution from
 * environment variables, and the device identity kept in identity.json under a data directory. The
 * Backoff and Endpoints tests run table cases with no I/O. The Identity tests each use a fresh
 * temporary directory from the IdentityTest fixture. They also use a RawHttpTestServer whose
 * script maps a request number to a reply, so server.count() shows how many registrations were
 * made. Tests that call register_device() or ensure() depend on the server being reachable, except
 * where a failure is the expected outcome.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/modules/backoff.h"
#include "client/modules/endpoints.h"
#include "client/modules/identity.h"
#include "tests/support/raw_http_test_server.h"
#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

using testing::RawHttpTestServer;

// Each case lists the delays that successive next() calls should return. For start 3, factor 2 and
// cap 30, the values are 3, 6, 12 and 24, then 48 is clipped to 30 and stays there. Factor 1 shows
// that the delay never grows.
TEST(Backoff, DelaysDoubleUpToTheCapAndResetToTheStart) {
  struct Case {
    double start, factor, cap;
    std::vector<double> expected;
  };
  const Case cases[] = {
      {3.0, 2.0, 30.0, {3, 6, 12, 24, 30, 30, 30}},
      {1.0, 3.0, 10.0, {1, 3, 9, 10, 10}},
      {5.0, 1.0, 30.0, {5, 5, 5}},
  };
  for (const auto& c : cases) {
    Backoff backoff(c.start, c.factor, c.cap);
    // Running the same list twice checks that reset() returns the backoff to the start value, not
    // just below the cap.
    for (int round = 0; round < 2; ++round) {  // the second round after reset()
      for (double want : c.expected) {
        EXPECT_DOUBLE_EQ(backoff.next(), want) << "start " << c.start << " round " << round;
      }
      backoff.reset();
    }
  }
  // A default-constructed Backoff is expected to behave like start 3 and factor 2.
  Backoff defaults;
  EXPECT_DOUBLE_EQ(defaults.next(), 3.0);
  EXPECT_DOUBLE_EQ(defaults.next(), 6.0);
}

// Builds an EnvLookup over a fixed map. A name that is absent yields nullopt, which is different
// from a present but empty value. The map is moved into the closure, so the lookup stays valid
// after the argument is gone.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto found = vars.find(name);
    return found == vars.end() ? std::nullopt : std::optional<std::string>(found->second);
  };
}

// The cases pin down resolution order. A non-empty ORVANE_ENDPOINT wins. An empty one falls
// through to the first '|' entry of ORVANE_ENDPOINTS, trimmed. A blank first entry, or a
// whitespace-only ORVANE_ENDPOINT, gives the fallback rather than a later candidate. Trailing
// slashes are dropped, and "///" collapses to nothing and so to the fallback. The WebSocket URL
// swaps https for wss and http for ws, then appends /ws.
TEST(Endpoints, HostFromTheEnvironmentAndItsWebSocketUrl) {
  const std::string fallback = "https://api.example.net";
  struct Case {
    std::map<std::string, std::string> env;
    std::string host;
    std::string ws;
  };
  const Case cases[] = {
      {{}, fallback, "wss://api.example.net/ws"},
      {{{"ORVANE_ENDPOINT", "https://one.test"}, {"ORVANE_ENDPOINTS", "https://two.test"}},
       "https://one.test",
       "wss://one.test/ws"},
      {{{"ORVANE_ENDPOINT", ""}, {"ORVANE_ENDPOINTS", "https://two.test"}},
       "https://two.test",
       "wss://two.test/ws"},
      {{{"ORVANE_ENDPOINTS", " https://a.test/ | https://b.test "}}, "https://a.test", "wss://a.test/ws"},
      {{{"ORVANE_ENDPOINTS", " | https://b.test"}}, fallback, "wss://api.example.net/ws"},
      {{{"ORVANE_ENDPOINT", "   "}, {"ORVANE_ENDPOINTS", "https://two.test"}},
       fallback,
       "wss://api.example.net/ws"},
      {{{"ORVANE_ENDPOINT", "http://127.0.0.1:8080//"}}, "http://127.0.0.1:8080", "ws://127.0.0.1:8080/ws"},
      {{{"ORVANE_ENDPOINT", "\thttps://h.test:8443/\n"}}, "https://h.test:8443", "wss://h.test:8443/ws"},
      {{{"ORVANE_ENDPOINT", "///"}}, fallback, "wss://api.example.net/ws"},
  };
  for (const auto& c : cases) {
    // Each case builds its own Endpoints, so no resolution carries over between cases.
    const Endpoints endpoints(env_of(c.env), fallback);
    EXPECT_EQ(endpoints.api_base(), c.host);
    EXPECT_EQ(endpoints.ws_url(), c.ws) << c.host;
  }
}

// A fresh data directory per test, removed afterwards.
class IdentityTest : public ::testing::Test {
 protected:
  // Creates the directory first, because dir_ does not exist until something writes into it.
  // Writing in binary mode stores the text byte for byte, which the "not utf-8" case needs.
  void write_file(const std::string& text) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "identity.json", std::ios::binary) << text;
  }
  // Reads the whole file as raw bytes so tests can compare it exactly with what was written.
  std::string read_file() const {
    std::ifstream in(dir_ / "identity.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Declared before dir_ because members are initialised in declaration order and dir_ is computed
  // from root_.
  testing::TempDir root_{"orvane-identity"};
  std::filesystem::path dir_ = root_.path() / "profile";  // not there yet: save() creates it
};

TEST_F(IdentityTest, FirstEnsureRegistersOnceAndKeepsThePairPrivately) {
  RawHttpTestServer server(
      [](int n) { return RawHttpTestServer::pair("u-" + std::to_string(n), "tok-" + std::to_string(n)); });
  // A null endpoints pointer means the base URL passed here is the one used for registration.
  Identity identity(server.base(), nullptr, dir_);
  // With no file, load() reports no identity instead of throwing.
  EXPECT_FALSE(identity.load());

  // The first ensure() has nothing held and nothing on disk, so it registers. Request 0 yields the
  // pair u-0 and tok-0.
  EXPECT_EQ(identity.ensure(), "tok-0");
  ASSERT_EQ(server.count(), 1);
  EXPECT_EQ(server.requests()[0].line, "POST /register HTTP/1.1");
  EXPECT_EQ(server.requests()[0].body, "");
  EXPECT_EQ(identity.uid(), "u-0");

  const std::string text = read_file();
  // Compares positions in the raw text because the parsed comparison below ignores member order;
  // uid must be written before device_token.
  EXPECT_LT(text.find("\"uid\""), text.find("\"device_token\""));
  EXPECT_EQ(nlohmann::json::parse(text), nlohmann::json({{"uid", "u-0"}, {"device_token", "tok-0"}}));
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "identity.json").c_str(), &info), 0);
  // Only the permission bits are compared: the file must be readable and writable by its owner
  // alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Nothing but the file itself is left in the directory (no temporary files).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()),
            1);

  // The held pair answers without the file and without the server.
  std::filesystem::remove(dir_ / "identity.json");
  // Once a pair is held in memory, ensure() neither rereads the deleted file nor contacts the
  // server again.
  EXPECT_EQ(identity.ensure(), "tok-0");
  EXPECT_EQ(server.count(), 1);

  // A second instance finds the pair in the file.
  identity.save();
  // A fresh instance starts with nothing in memory, so this checks that ensure() loads from the
  // file before it would register.
  Identity again(server.base(), nullptr, dir_);
  EXPECT_EQ(again.ensure(), "tok-0");
  EXPECT_EQ(server.count(), 1);
}

// A pair loads only when both members are non-empty strings in a JSON object; extra members are
// ignored. uid_after shows that a readable uid is still kept when the token is empty or missing,
// while the other damaged forms leave no uid.
TEST_F(IdentityTest, LoadTakesOnlyACompletePairAndTreatsDamageAsNoIdentity) {
  struct Case {
    const char* name;
    std::string text;
    bool loads;
    std::optional<std::string> uid_after;
  };
  const Case cases[] = {
      {"complete", R"({"uid":"u1","device_token":"t1"})", true, "u1"},
      {"extra members", R"({"x":1,"uid":"u1","device_token":"t1","y":[2]})", true, "u1"},
      {"empty token", R"({"uid":"u1","device_token":""})", false, "u1"},
      {"token missing", R"({"uid":"u1"})", false, "u1"},
      {"uid missing", R"({"device_token":"t1"})", false, std::nullopt},
      {"not text", R"({"uid":1,"device_token":2})", false, std::nullopt},
      {"not json", "uid=u1", false, std::nullopt},
      {"not utf-8", "{\"uid\":\"\xff\xfe\",\"device_token\":\"t\"}", false, std::nullopt},
      {"an array", R"(["u1","t1"])", false, std::nullopt},
      {"empty file", "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new server per case restarts the request count, so each case expects either zero or one
    // registration.
    RawHttpTestServer server([](int) { return RawHttpTestServer::pair("fresh", "fresh-token"); });
    // Overwrites the previous case's file, including any file written by that case's ensure().
    write_file(c.text);
    Identity identity(server.base(), nullptr, dir_);
    EXPECT_EQ(identity.load(), c.loads) << c.name;
    EXPECT_EQ(identity.uid(), c.uid_after) << c.name;
    // ensure() registers exactly when the file did not hold a usable pair.
    const std::string token = identity.ensure();
    EXPECT_EQ(token, c.loads ? "t1" : "fresh-token") << c.name;
    EXPECT_EQ(server.count(), c.loads ? 0 : 1) << c.name;
    if (c.loads) {
      // Saving after a successful load keeps only uid and device_token, so the extra members from
      // the "extra members" case disappear.
      identity.save();  // rewrites the two members only
      EXPECT_EQ(nlohmann::json::parse(read_file()), nlohmann::json({{"uid", "u1"}, {"device_token", "t1"}}))
          << c.name;
    }
  }
}

TEST_F(IdentityTest, UnreadableFileIsNotMistakenForNoIdentity) {
  // A directory where the file should be cannot be read as a file. The test expects load() to
  // throw rather than return false, so a read error is never answered by registering a new device.
  std::filesystem::create_directories(dir_ / "identity.json");  // a directory in its place
  Identity identity("http://127.0.0.1:9", nullptr, dir_);
  EXPECT_ANY_THROW(identity.load());
}

// A symbolic link to another file holding its own pair stands where identity.json belongs. The
// identity must neither take that file's token nor overwrite it. It must end with a regular file
// of its own that holds the freshly registered token.
TEST_F(IdentityTest, APlantedLinkIsNeitherReadNorWrittenThroughAndAnElevatedRunHandsTheFileOver) {
  // Another file holding a pair of its own, linked in where the identity belongs.
  const auto victim = root_.path() / "victim.json";
  std::ofstream(victim, std::ios::binary) << R"({"uid":"theirs","device_token":"their-secret"})";
  std::filesystem::create_directories(dir_);
  std::filesystem::create_symlink(victim, dir_ / "identity.json");
  RawHttpTestServer server([](int) { return RawHttpTestServer::pair("u1", "fresh-token"); });
  ::setenv("PKEXEC_UID", "65534", 1);
  Identity identity(server.base(), nullptr, dir_);
  const std::string token = identity.ensure();
  ::unsetenv("PKEXEC_UID");
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(victim))["device_token"], "their-secret")
      << "the link was written through";
  EXPECT_EQ(token, "fresh-token") << "the linked file's token was taken";
  EXPECT_EQ(server.count(), 1);
  struct stat info {};
  // lstat is used instead of stat so that the check looks at the entry itself rather than anything
  // it might point to.
  ASSERT_EQ(::lstat((dir_ / "identity.json").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(nlohmann::json::parse(read_file())["device_token"], "fresh-token");
  // Changing a file's owner needs root, so the ownership check runs only under an effective uid of
  // 0. The expected owner is the uid that was placed in PKEXEC_UID.
  if (::geteuid() == 0) {
    EXPECT_EQ(info.st_uid, 65534U) << "an elevated run leaves the file to the person";
  }
}

// Each case is a reply that register_device() must reject: a non-2xx status, a body that is not an
// object with two non-empty strings, or no timely answer. Every case must throw runtime_error with
// the registration-failure message and leave the file byte for byte as it was.
TEST_F(IdentityTest, FailedRegistrationThrowsAndLeavesTheFileAsItWas) {
  struct Case {
    const char* name;
    RawHttpTestServer::Reply reply;
  };
  const Case cases[] = {
      {"server error", {500, R"({"uid":"u","device_token":"t"})"}},
      {"client error", {404, ""}},
      {"not json", {200, "<html>"}},
      {"not an object", {200, R"(["u","t"])"}},
      {"token missing", {200, R"({"uid":"u"})"}},
      {"uid missing", {200, R"({"device_token":"t"})"}},
      {"empty token", {200, R"({"uid":"u","device_token":""})"}},
      {"no answer in time", {200, "", true}},
  };
  // The old token is empty, so this content could not be loaded as a pair. The test only checks
  // that a failed registration does not rewrite it.
  const std::string before = R"({"uid":"old","device_token":""})";
  for (const auto& c : cases) {
    RawHttpTestServer server([&](int) { return c.reply; });
    write_file(before);
    // The fourth argument sets a 300 ms limit, which keeps the "no answer in time" case short.
    Identity identity(server.base(), nullptr, dir_, std::chrono::milliseconds(300));
    try {
      identity.register_device();
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("регистрация не удалась"), std::string::npos) << c.name;
    }
    EXPECT_EQ(read_file(), before) << c.name;
    // Exactly one request per case, so a failure is reported without being retried.
    EXPECT_EQ(server.count(), 1) << c.name;
  }
}

TEST_F(IdentityTest, UnreachableServerIsAFailure) {
  int port = 0;
  {
    RawHttpTestServer gone([](int) { return RawHttpTestServer::Reply{}; });
    port = std::stoi(gone.base().substr(gone.base().rfind(':') + 1));
  }
  Identity identity("http://127.0.0.1:" + std::to_string(port), nullptr, dir_);
  EXPECT_THROW(identity.ensure(), std::runtime_error);
  // A failed registration must not create the file at all.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "identity.json"));
}

TEST_F(IdentityTest, BaseUrlLosesTrailingSlashesAndEndpointsWin) {
  RawHttpTestServer server([](int) { return RawHttpTestServer::pair("u", "t"); });
  // Three trailing slashes are stripped, so requests go to /register rather than ////register.
  Identity own(server.base() + "///", nullptr, dir_);
  EXPECT_EQ(own.api_base(), server.base());
  own.register_device();

  auto endpoints = std::make_shared<const Endpoints>(env_of({{"ORVANE_ENDPOINT", server.base() + "/"}}),
                                                     "https://unused.invalid");
  // The base given here could not be resolved, so the successful registration below shows that a
  // non-null Endpoints overrides it.
  Identity shared("https://unused.invalid", endpoints, dir_);
  EXPECT_EQ(shared.api_base(), server.base());
  shared.register_device();

  ASSERT_EQ(server.count(), 2);
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.line, "POST /register HTTP/1.1");
  }
}

// The first reply registers and the second returns 500, so output is captured on both the success
// path and the failure path of registration.
TEST_F(IdentityTest, TheTokenIsNeverPrinted) {
  const std::string token = "secret-token-4f1c";
  RawHttpTestServer server([&](int n) {
    return n == 0 ? RawHttpTestServer::pair("u", token) : RawHttpTestServer::Reply{500, "{}"};
  });
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Identity identity(server.base(), nullptr, dir_);
  EXPECT_EQ(identity.ensure(), token);
  EXPECT_ANY_THROW(identity.register_device());
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find(token), std::string::npos);
  EXPECT_EQ(err.find(token), std::string::npos);
}

}  // namespace
}  // namespace orvane
