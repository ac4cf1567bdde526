// A throw-away certificate authority and server certificate, made with
// OpenSSL when a TLS test server starts.
#pragma once

#include <string>
#include <vector>

namespace vantle::testing::detail {

struct TestCertificates {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// Throws std::runtime_error when OpenSSL fails (tests only).
TestCertificates make_test_certificates(const std::vector<std::string>& names);

}  // namespace vantle::testing::detail
