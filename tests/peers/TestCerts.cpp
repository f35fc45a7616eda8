/*
 * Builds a set of certificates by running the openssl command line in a fresh temporary folder.
 * Make writes two configuration files, then creates two CAs, then the leaves, in that order,
 * because each leaf is signed with the files of a CA. GetTestCerts runs Make behind a static and
 * hands out the paths, and an exit handler deletes the folder.
 */
#include "peers/TestCerts.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace peers {
namespace {

std::string g_dirToRemove;

void RemoveCertDir() {
  // The error_code overload keeps remove_all from throwing, which would end in std::terminate
  // inside an exit handler.
  std::error_code ec;
  if (!g_dirToRemove.empty()) std::filesystem::remove_all(g_dirToRemove, ec);
}

// The command runs inside `dir`, so it can use bare file names. Each run overwrites openssl.log.
void Run(const std::string& dir, const std::string& command) {
  std::string full = "cd '" + dir + "' && " + command + " >openssl.log 2>&1";
  if (std::system(full.c_str()) != 0) throw std::runtime_error("openssl failed: " + command + " (see " + dir + ")");
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A P-256 key and a certificate for `san`, signed by `ca`.
void MakeLeaf(const std::string& dir, const std::string& name, const std::string& ca, const std::string& san,
              int serial) {
  Write(dir + "/" + name + ".ext",
        "basicConstraints = CA:FALSE\n"
        "keyUsage = critical,digitalSignature\n"
        "extendedKeyUsage = serverAuth\n"
        "subjectAltName = " +
            san +
            "\n"
            "authorityKeyIdentifier = keyid\n");
  Run(dir, "openssl req -new -config req.cnf -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name +
               ".key -out " + name + ".csr -subj /CN=" + name);
  // The extensions come from the .ext file because the request carries none of them.
  Run(dir, "openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -set_serial " +
               std::to_string(serial) + " -days 30 -extfile " + name + ".ext -out " + name + ".pem");
}

void MakeCa(const std::string& dir, const std::string& name) {
  Run(dir, "openssl req -x509 -new -config ca.cnf -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
               name + ".key -out " + name + ".pem -days 30 -subj '/CN=Varnel " + name + "'");
}

TestCerts Make() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "varnel-certs-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  const std::string dir = tmpl;
  // Set before the first openssl call, so the exit handler also covers a run that fails halfway.
  g_dirToRemove = dir;
  std::atexit(RemoveCertDir);
  // Own configuration files, so the system's openssl.cnf adds nothing.
  Write(dir + "/ca.cnf",
        "[req]\ndistinguished_name = dn\nx509_extensions = v3_ca\n[dn]\n"
        "[v3_ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
        "subjectKeyIdentifier = hash\n");
  Write(dir + "/req.cnf", "[req]\ndistinguished_name = dn\n[dn]\n");
  MakeCa(dir, "ca");
  MakeCa(dir, "rogue-ca");
  MakeLeaf(dir, "server", "ca", "IP:127.0.0.1,DNS:localhost", 2);
  MakeLeaf(dir, "other-host", "ca", "DNS:other.invalid", 3);
  // Same names as the server leaf but a different signer, so a client trusting ca.pem can only
  // object to the chain, not to the host name.
  MakeLeaf(dir, "untrusted", "rogue-ca", "IP:127.0.0.1,DNS:localhost", 4);
  TestCerts c;
  c.dir = dir;
  c.caFile = dir + "/ca.pem";
  c.serverCert = dir + "/server.pem";
  c.serverKey = dir + "/server.key";
  c.otherHostCert = dir + "/other-host.pem";
  c.otherHostKey = dir + "/other-host.key";
  c.untrustedCert = dir + "/untrusted.pem";
  c.untrustedKey = dir + "/untrusted.key";
  return c;
}

}  // namespace

const TestCerts& GetTestCerts() {
  // Concurrent first callers wait for a single Make; if it throws, the next call tries again.
  static const TestCerts certs = Make();
  return certs;
}

std::string CaBundleSetting() { return "CaBundle=" + GetTestCerts().caFile + "\n"; }

}  // namespace peers
