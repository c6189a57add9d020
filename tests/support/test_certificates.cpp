/*
 * Runs the openssl command to fill a temporary folder with keys and certificates. The constructor
 * makes the authority first, because issue signs each later server certificate with the
 * authority's key; the untrusted pair signs itself instead. All paths lie inside the TempDir
 * member, so the files last only as long as the object.
 */
#include "tests/support/test_certificates.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

namespace vorblen::test {
namespace {

// ASSERT_EQ returns from this function only, so after a failure the caller still goes on to its
// next step. The arguments must not be empty, as the message names the first.
void openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = run_process(argv);
    ASSERT_EQ(result.exit_code, 0) << "openssl " << args.front() << " failed:\n" << result.err;
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

// A P-256 key and a certificate signed by the authority, valid for the given names.
CertificatePair issue(const std::filesystem::path& dir, const std::string& name, const std::string& altNames,
                      const std::filesystem::path& caCert, const std::filesystem::path& caKey) {
    const CertificatePair pair{dir / (name + ".pem"), dir / (name + ".key")};
    const auto request = dir / (name + ".csr");
    const auto extensions = dir / (name + ".ext");
    // The signing step reads the extensions from this file; the request itself carries only the
    // key and the subject.
    writeText(extensions,
              "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=serverAuth\nsubjectAltName=" +
                  altNames + "\n");
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             pair.key.string(), "-out", request.string(), "-subj", "/CN=" + name});
    // With -CAcreateserial the first signing makes the authority's serial number file, so nothing
    // has to prepare it.
    openssl({"x509", "-req", "-in", request.string(), "-CA", caCert.string(), "-CAkey", caKey.string(),
             "-CAcreateserial", "-days", "2", "-extfile", extensions.string(), "-out", pair.cert.string()});
    return pair;
}

}  // namespace

TestCertificates::TestCertificates() {
    const auto& dir = dir_.path();
    ca_ = dir / "ca.pem";
    const auto caKey = dir / "ca.key";
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             caKey.string(), "-out", ca_.string(), "-days", "2", "-subj", "/CN=Vorblen Test Authority", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    localhost_ = issue(dir, "localhost", "DNS:localhost,IP:127.0.0.1", ca_, caKey);
    loopback_range_ =
        issue(dir, "loopback", "IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3,IP:127.0.0.4,IP:127.0.0.5", ca_, caKey);
    other_name_ = issue(dir, "other", "DNS:other.invalid", ca_, caKey);
    untrusted_ = {dir / "untrusted.pem", dir / "untrusted.key"};
    // It carries the same names as the localhost pair, so a client that refuses it does so for
    // lack of trust and not for a wrong name.
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             untrusted_.key.string(), "-out", untrusted_.cert.string(), "-days", "2", "-subj", "/CN=localhost",
             "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
}

}  // namespace vorblen::test
