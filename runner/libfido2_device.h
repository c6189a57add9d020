// The FIDO2 device of the security channel over libfido2: the first attached key that opens
// (polled every 250 ms for up to 120 s), user presence only (no PIN is asked, so a key that
// insists on user verification refuses), ES256 credentials and RS256 for a key without ES256, the
// hmac-secret extension over PIN protocol one or two as the key offers. The client data is the
// WebAuthn JSON of the ceremony; the key gets its SHA-256.
//
// Canceled: keyCancel (cancel()) at any step, a key that reports an action timeout or the
// keep-alive cancel, no key within the wait, and an operation that ran out of its time. Every
// other libfido2 error is "failed" with the step and the error's name. The key is closed at the
// end of each operation and when the device goes. Any thread; cancel() may come from another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "runner/fido2_device.h"

struct fido_dev;

namespace vorblen::runner {

// {"type":"<type>","challenge":"<base64url>","origin":"https://<escaped rpId>"}, no white space.
std::string buildClientDataJson(std::string_view type, std::string_view challenge, std::string_view rpId);
// Control bytes as \u00XX, the quotation mark and the backslash escaped; every other byte as it is.
std::string jsonEscape(std::string_view text);
// RFC 4648 with "-" and "_", no padding.
std::string base64UrlEncode(std::string_view bytes);
// A libfido2 error at a step: "canceled" for the key's action timeout and keep-alive cancel,
// "failed" otherwise; the message is the step, a blank and libfido2's name for the error.
Fido2Failure webAuthnFailure(std::string_view step, int error);

// Whether a credential's raw authenticator data carries the extension output "hmac-secret": true
// (libfido2 1.12 reads it but does not tell). False for data that does not parse.
bool reportsHmacSecret(std::string_view authData);

// The first key in libfido2's list of attached keys that opens, opened; null when none does.
fido_dev* openFirstAttachedKey();

class LibFido2Device final : public Fido2Device {
public:
    // A key attached now, opened and handed over (ours to close and free), or null.
    using Opener = std::function<fido_dev*()>;

    struct Options {
        Opener open = openFirstAttachedKey;
        std::chrono::milliseconds keyWait{120'000};
        std::chrono::milliseconds pollInterval{250};
        std::chrono::milliseconds operationTimeout{120'000};  // of each operation on the key
    };

    LibFido2Device();
    explicit LibFido2Device(Options options);
    ~LibFido2Device() override;
    LibFido2Device(const LibFido2Device&) = delete;
    LibFido2Device& operator=(const LibFido2Device&) = delete;

    std::optional<Fido2Failure> waitForKey() override;
    Fido2Result<Fido2Credential> makeCredential(const Fido2CredentialRequest& request) override;
    Fido2Result<SecretBytes> hmacSecret(const Fido2SecretRequest& request) override;
    void cancel() override;

private:
    fido_dev* heldKey();
    bool cancelled();
    void closeKey();
    // A failed libfido2 call of an operation that started at `started`.
    Fido2Failure failureOf(std::string_view step, int error, std::chrono::steady_clock::time_point started);

    Options m_options;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_cancelled = false;
    fido_dev* m_key = nullptr;
};

}  // namespace vorblen::runner
