// Certificates made by the real `openssl` command for a test run: a private certificate
// authority, a server certificate it signed for "localhost" and 127.0.0.1, one it signed for
// 127.0.0.1 to 127.0.0.5, one it signed for another name only, and a self-signed one for
// "localhost" and 127.0.0.1 that nothing trusts.
#pragma once

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace vorblen::test {

struct CertificatePair {
    std::filesystem::path cert;
    std::filesystem::path key;
};

class TestCertificates {
public:
    TestCertificates();  // fails the current test when openssl does not run
    const std::filesystem::path& caFile() const { return ca_; }
    const CertificatePair& localhost() const { return localhost_; }
    const CertificatePair& loopbackRange() const { return loopback_range_; }
    const CertificatePair& otherName() const { return other_name_; }
    const CertificatePair& untrusted() const { return untrusted_; }

private:
    TempDir dir_;
    std::filesystem::path ca_;
    CertificatePair localhost_;
    CertificatePair loopback_range_;
    CertificatePair other_name_;
    CertificatePair untrusted_;
};

}  // namespace vorblen::test
