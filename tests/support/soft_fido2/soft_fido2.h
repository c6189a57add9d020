// A FIDO2 authenticator of our own that libfido2 drives as it drives a USB key: through its HID
// report functions (fido_dev_set_io_functions), so libfido2's own CTAPHID framing, channel set-up,
// keep-alive handling and cancel go over the wire as they would to a real key. It answers
// authenticatorGetInfo, authenticatorMakeCredential and authenticatorGetAssertion with ES256 (or
// RS256) credentials and the hmac-secret extension, and authenticatorClientPIN's getKeyAgreement
// over PIN protocol one, which hmac-secret needs. Every request that needs user presence first
// sends a keep-alive ("touch needed") and is then touched at once, unless the key is set to wait
// for a cancel.
//
// Credentials live in memory; the output of hmac-secret is HMAC-SHA-256 of the credential's own
// random over the salt, as the standard says for a credential used without user verification.
// Not modelled: PINs, user verification, resident keys, attestation (format "none").
// Thread-safe: libfido2 writes a cancel from one thread while another waits in a read.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fido.h>

namespace vorblen::test {

class SoftFido2 {
public:
    SoftFido2();
    // Handles that are still open keep the key's state alive.
    ~SoftFido2();
    SoftFido2(const SoftFido2&) = delete;
    SoftFido2& operator=(const SoftFido2&) = delete;

    // A device opened on this key through libfido2 (channel set up, getInfo read), or null when
    // libfido2 refused it. The caller closes and frees it.
    fido_dev_t* open() const;

    // Off: getInfo leaves the extension out, credentials are made without it and assertions
    // answer without its output.
    void setHmacSecret(bool on);
    // On: requests that need a touch wait until the client sends CTAPHID_CANCEL, then answer
    // CTAP2_ERR_KEEPALIVE_CANCEL.
    void setWaitUntilCancelled(bool on);
    // The COSE algorithms the key makes credentials with; ES256 (-7) alone by default.
    void setAlgorithms(std::vector<int> algorithms);

    // The random behind a credential's hmac-secret; empty for an id the key never made.
    std::string credentialRandom(std::string_view credentialId) const;
    // Devices of libfido2 open on this key now.
    int openHandles() const;
    // Blocks until a request waits for a touch (with setWaitUntilCancelled), up to `limit`.
    bool waitForPendingTouch(std::chrono::milliseconds limit) const;

    // What the key was asked: one entry per makeCredential and getAssertion that reached it.
    struct Request {
        int command = 0;  // 1 makeCredential, 2 getAssertion
        std::string rpId;
        std::string rpName;
        std::string userName;
        std::string userId;
        std::string clientDataHash;
        std::vector<int> algorithms;  // offered by the client, in its order
    };
    std::vector<Request> requests() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
    std::string m_path;
};

}  // namespace vorblen::test
