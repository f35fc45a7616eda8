// Throw-away certificates for the stand-in peers, made with the openssl command once per test
// process in a temporary folder (removed at exit).
#pragma once
#include <string>

namespace peers {

struct TestCerts {
  std::string dir;
  std::string caFile;                       // the test CA: what the client trusts (CaBundle)
  std::string serverCert, serverKey;        // IP:127.0.0.1 and DNS:localhost, from the test CA
  std::string otherHostCert, otherHostKey;  // DNS:other.invalid, from the test CA
  std::string untrustedCert, untrustedKey;  // IP:127.0.0.1 and DNS:localhost, from an unknown CA
};

// Makes them at first use; throws std::runtime_error when the openssl command fails.
const TestCerts& GetTestCerts();

// "CaBundle=<test CA file>\n", for TempProgramDir::WriteSettings.
std::string CaBundleSetting();

}  // namespace peers
