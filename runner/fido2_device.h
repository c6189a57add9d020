// One security-key operation's hold on a FIDO2 key: wait until a key is attached, make a
// credential with the hmac-secret extension, or get the extension's secret for a salt. The
// security channel makes one device per operation and runs it on a worker thread of its own;
// cancel() comes from the main thread while the worker waits, and makes the wait or the operation
// in progress, and every later step, end "canceled".
//
// Failures carry the security channel's codes ("failed", "canceled", "unavailable") and a short
// message that names the step; never a secret byte.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <sodium.h>

namespace vorblen::runner {

inline constexpr char kFailed[] = "failed";
inline constexpr char kCanceled[] = "canceled";
inline constexpr char kUnavailable[] = "unavailable";

// Bytes that are wiped before their storage is released: every copy, and what a move leaves.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::string bytes) : m_bytes(std::move(bytes)) {}
    SecretBytes(const unsigned char* bytes, size_t size) : m_bytes(reinterpret_cast<const char*>(bytes), size) {}
    ~SecretBytes() { wipe(); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept : m_bytes(std::move(other.m_bytes)) { other.wipe(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            wipe();
            m_bytes = std::move(other.m_bytes);
            other.wipe();
        }
        return *this;
    }

    const std::string& bytes() const { return m_bytes; }
    size_t size() const { return m_bytes.size(); }
    bool empty() const { return m_bytes.empty(); }

private:
    void wipe() {
        sodium_memzero(m_bytes.data(), m_bytes.size());
        m_bytes.clear();
    }

    std::string m_bytes;
};

struct Fido2Failure {
    std::string code;
    std::string message;
};

template <typename T>
using Fido2Result = std::variant<T, Fido2Failure>;

struct Fido2Credential {
    std::string id;
    bool hmacSecret = false;
};

// Every text is UTF-8; the byte fields are raw bytes.
struct Fido2CredentialRequest {
    std::string rpId;
    std::string rpName;
    std::string userName;
    std::string userId;
    std::string challenge;
};

struct Fido2SecretRequest {
    std::string rpId;
    std::string credentialId;
    std::string salt;  // 32 bytes
    std::string challenge;
};

class Fido2Device {
public:
    virtual ~Fido2Device() = default;

    // Blocks until a key is attached and opened; a failure when none comes in time or on cancel.
    // Worker thread.
    virtual std::optional<Fido2Failure> waitForKey() = 0;
    // On the key that waitForKey found; both block until the user touches it. Worker thread.
    virtual Fido2Result<Fido2Credential> makeCredential(const Fido2CredentialRequest& request) = 0;
    virtual Fido2Result<SecretBytes> hmacSecret(const Fido2SecretRequest& request) = 0;
    // Any thread, any number of times.
    virtual void cancel() = 0;
};

}  // namespace vorblen::runner
