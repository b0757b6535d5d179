// The real server speaking https and wss with a certificate made for the test.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "client/modules/protocol.h"
#include "tests/server/ws_test_client.h"
#include "tests/support/server_process.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// A self-signed P-256 certificate for IP 127.0.0.1, written as cert.pem and key.pem.
class TestCertificate {
 public:
  TestCertificate() {
    std::string pattern = (fs::temp_directory_path() / "orvane-tls-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) {
      throw std::runtime_error("key generation failed");
    }
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert.get(), ext, -1);
      X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
      throw std::runtime_error("signing failed");
    }
    FILE* f = std::fopen(cert_file().c_str(), "w");
    PEM_write_X509(f, cert.get());
    std::fclose(f);
    f = std::fopen(key_file().c_str(), "w");
    PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }
  ~TestCertificate() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  [[nodiscard]] std::string cert_file() const { return (dir_ / "cert.pem").string(); }
  [[nodiscard]] std::string key_file() const { return (dir_ / "key.pem").string(); }

 private:
  fs::path dir_;
};

TEST(ServerTls, RegistersOverHttpsAndAuthenticatesOverWss) {
  TestCertificate certificate;
  ServerProcess server({.args = {"--cert", certificate.cert_file(), "--key", certificate.key_file()}});
  EXPECT_TRUE(server.wait_for_output("listening on https://"));
  const auto registered = https_request(server.port(), certificate.cert_file(), "POST", "/register");
  ASSERT_EQ(registered.status, 200U);
  const auto body = nlohmann::json::parse(registered.body);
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
  EXPECT_THROW(ServerProcess({.args = {"--cert", certificate.key_file(), "--key", certificate.key_file()}}),
               std::runtime_error);
}

}  // namespace
}  // namespace orvane::testing
