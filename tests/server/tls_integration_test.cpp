// The real server speaking https and wss with a certificate made for the test.

#include <gtest/gtest.h>

#include <fstream>

#include "client/modules/protocol.h"
#include "tests/server/ws_test_client.h"
#include "tests/support/self_signed_identity.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace orvane::testing {
namespace {

// A self-signed P-256 certificate for IP 127.0.0.1, written as cert.pem and key.pem.
class TestCertificate {
 public:
  // A fresh key pair is made for each instance. Both files are written in binary mode so the PEM
  // text lands unchanged.
  TestCertificate() {
    const TlsIdentity identity = make_self_signed_identity();
    std::ofstream(cert_file(), std::ios::binary) << identity.certificate_pem;
    std::ofstream(key_file(), std::ios::binary) << identity.private_key_pem;
  }
  // dir_ is a member, so the directory exists before the constructor body writes into it and is
  // removed along with the object.
  [[nodiscard]] std::string cert_file() const { return dir_ / "cert.pem"; }
  [[nodiscard]] std::string key_file() const { return dir_ / "key.pem"; }

 private:
  TempDir dir_{"orvane-tls"};
};

TEST(ServerTls, RegistersOverHttpsAndAuthenticatesOverWss) {
  TestCertificate certificate;
  ServerProcess server({.args = {"--cert", certificate.cert_file(), "--key", certificate.key_file()}});
  EXPECT_TRUE(server.wait_for_output("listening on https://"));
  // The client trusts only the test certificate as its CA, so this request succeeds only if the
  // server presents that certificate.
  const auto registered = https_request(server.port(), certificate.cert_file(), "POST", "/register");
  ASSERT_EQ(registered.status, 200U);
  const auto body = nlohmann::json::parse(registered.body);
  // The token from the https registration must authenticate over wss as the same uid.
  const auto reply = wss_exchange(server.port(), certificate.cert_file(),
                                  protocol::auth(body["device_token"].get<std::string>(), "0.7.3"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(protocol::frame_type(*reply), "auth_ok");
  EXPECT_EQ((*reply)["uid"], body["uid"]);
  // Plain HTTP on the TLS port gets nowhere.
  EXPECT_THROW(http_request(server.port(), "POST", "/register"), std::runtime_error);
}

TEST(ServerTls, RefusesToStartWithAnUnusableCertificate) {
  TestCertificate certificate;
  // The key file is passed as the certificate, and ServerProcess is expected to throw from its
  // constructor when startup fails.
  EXPECT_THROW(ServerProcess({.args = {"--cert", certificate.key_file(), "--key", certificate.key_file()}}),
               std::runtime_error);
}

}  // namespace
}  // namespace orvane::testing
