// LibFido2Device through libfido2 itself, against the soft authenticator of tests/support, which
// libfido2 drives over its HID report functions as it would a USB key.
#include "runner/libfido2_device.h"

#include <atomic>
#include <thread>

#include <fido.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "tests/support/soft_fido2/soft_fido2.h"

namespace vorblen::runner {
namespace {

using namespace std::chrono_literals;
using test::SoftFido2;

const std::string kRpId = "vorblen.app";

// Computed with OpenSSL, so the expected secrets do not come from libfido2 or from the code under
// test.
std::string hmacSha256(const std::string& key, const std::string& data) {
    unsigned char mac[32];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), mac, &length);
    return std::string(reinterpret_cast<const char*>(mac), length);
}

std::string sha256(const std::string& data) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// The opener refers to the key, so the SoftFido2 must outlive the device. Wait, polling and
// timeout keep their defaults until a test changes them.
LibFido2Device::Options on(const SoftFido2& key) {
    LibFido2Device::Options options;
    options.open = [&key] { return key.open(); };
    return options;
}

// The 16-byte user id and 32-byte challenge are fillers; the test that checks what reaches the key
// builds its own request.
Fido2CredentialRequest credentialRequest(std::string userName = "Vorblen") {
    return {kRpId, "Vorblen", std::move(userName), std::string(16, 'u'), std::string(32, 'c')};
}

// Takes a new device per call, since an operation closes its key. A failed wait comes back in the
// same result type as a failed operation.
Fido2Result<Fido2Credential> makeOn(const SoftFido2& key, const Fido2CredentialRequest& request) {
    LibFido2Device device(on(key));
    if (auto failure = device.waitForKey()) return *failure;
    return device.makeCredential(request);
}

Fido2Result<SecretBytes> secretOn(const SoftFido2& key, const std::string& credentialId, const std::string& salt) {
    LibFido2Device device(on(key));
    if (auto failure = device.waitForKey()) return *failure;
    return device.hmacSecret({kRpId, credentialId, salt, std::string(32, 'g')});
}

// A failure marks the test as failed but lets it go on with an empty credential, so a caller can
// stop by asserting that the id is not empty.
Fido2Credential madeCredential(const SoftFido2& key) {
    auto made = makeOn(key, credentialRequest());
    if (auto* failure = std::get_if<Fido2Failure>(&made)) {
        ADD_FAILURE() << failure->code << ": " << failure->message;
        return {};
    }
    return std::get<Fido2Credential>(made);
}

// Gives an empty string after recording a failure, which then cannot match an expected 32-byte
// secret either.
std::string secretBytes(const Fido2Result<SecretBytes>& result) {
    if (const auto* failure = std::get_if<Fido2Failure>(&result)) {
        ADD_FAILURE() << failure->code << ": " << failure->message;
        return {};
    }
    return std::get<SecretBytes>(result).bytes();
}

// The reverse of the two helpers above: a success is what fails the test. The parameter is auto
// because the two operations have different result types.
Fido2Failure failureIn(const auto& result) {
    if (const auto* failure = std::get_if<Fido2Failure>(&result)) return *failure;
    ADD_FAILURE() << "succeeded";
    return {};
}

TEST(LibFido2Device, TheSecretIsTheKeysHmacOfTheCredentialRandomOverTheSalt) {
    SoftFido2 key;
    const Fido2Credential credential = madeCredential(key);
    ASSERT_FALSE(credential.id.empty());
    EXPECT_TRUE(credential.hmacSecret);
    // The soft key gives out the random value behind the credential, which lets the test compute
    // the HMAC itself.
    const std::string random = key.credentialRandom(credential.id);
    ASSERT_EQ(random.size(), 32u);

    const std::string salt(32, 's');
    const std::string secret = secretBytes(secretOn(key, credential.id, salt));
    EXPECT_EQ(secret, hmacSha256(random, salt));
    // Each secretOn opens the key anew, so this also shows that the secret does not depend on one
    // session.
    EXPECT_EQ(secretBytes(secretOn(key, credential.id, salt)), secret) << "the same credential and salt";

    const std::string otherSalt(32, 't');
    const std::string bySalt = secretBytes(secretOn(key, credential.id, otherSalt));
    EXPECT_EQ(bySalt, hmacSha256(random, otherSalt));
    EXPECT_NE(bySalt, secret);
    // Made from the same request as the first and asked with the same salt, so only the credential
    // differs.
    const Fido2Credential other = madeCredential(key);
    const std::string byCredential = secretBytes(secretOn(key, other.id, salt));
    EXPECT_EQ(byCredential, hmacSha256(key.credentialRandom(other.id), salt));
    EXPECT_NE(byCredential, secret);
    EXPECT_EQ(key.openHandles(), 0) << "every operation closes the key";
}

TEST(LibFido2Device, TheKeyIsAskedWithTheCeremonysClientDataAndTheRelyingPartyAsGiven) {
    SoftFido2 key;
    // A quotation mark and a control byte: escaped in the origin, passed as they are otherwise.
    const std::string rpId = "odd\"party\x01.example";
    // The challenge bytes fb ff 01 split into the 6-bit values 62, 63, 60 and 1, which gives the
    // "-_8B" expected below; 62 and 63 are where the URL alphabet differs from plain base64.
    const Fido2CredentialRequest request{rpId, "Vorblen", "Owner", std::string(16, 'u'), "\xfb\xff\x01"};
    const auto made = makeOn(key, request);
    ASSERT_TRUE(std::holds_alternative<Fido2Credential>(made)) << failureIn(made).message;
    const auto requests = key.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rpId, rpId);
    EXPECT_EQ(requests[0].rpName, "Vorblen");
    EXPECT_EQ(requests[0].userName, "Owner");
    EXPECT_EQ(requests[0].userId, request.userId);
    // The key receives only the hash, so a wrong byte, an extra blank or another field order in
    // the JSON shows up here as a different digest.
    EXPECT_EQ(requests[0].clientDataHash, sha256("{\"type\":\"webauthn.create\",\"challenge\":\"-_8B\","
                                                 "\"origin\":\"https://odd\\\"party\\u0001.example\"}"));
    EXPECT_EQ(requests[0].algorithms, std::vector<int>{COSE_ES256});
}

TEST(LibFido2Device, AKeyWithoutEs256MakesAnRs256Credential) {
    SoftFido2 key;
    key.setAlgorithms({COSE_RS256});
    const Fido2Credential credential = madeCredential(key);
    ASSERT_FALSE(credential.id.empty());
    // The key refuses ES256 and is asked again with RS256, so it has recorded both requests in
    // that order.
    const auto requests = key.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].algorithms, std::vector<int>{COSE_ES256});
    EXPECT_EQ(requests[1].algorithms, std::vector<int>{COSE_RS256});
    const std::string salt(32, 's');
    EXPECT_EQ(secretBytes(secretOn(key, credential.id, salt)), hmacSha256(key.credentialRandom(credential.id), salt));
}

TEST(LibFido2Device, ACredentialWithoutHmacSecretGivesNoSecret) {
    SoftFido2 key;
    key.setHmacSecret(false);
    const Fido2Credential credential = madeCredential(key);
    ASSERT_FALSE(credential.id.empty());
    EXPECT_FALSE(credential.hmacSecret);
    // The device keeps no record of the credential, so it learns of the missing secret from the
    // assertion, which succeeds with a secret of length zero.
    const Fido2Failure failure = failureIn(secretOn(key, credential.id, std::string(32, 's')));
    EXPECT_EQ(failure.code, kUnavailable);
    EXPECT_EQ(failure.message, "no hmac-secret");
}

TEST(LibFido2Device, ACredentialTheKeyNeverMadeFailsWithTheStep) {
    SoftFido2 key;
    const Fido2Failure failure = failureIn(secretOn(key, std::string(32, 'x'), std::string(32, 's')));
    EXPECT_EQ(failure.code, kFailed);
    EXPECT_EQ(failure.message, "fido_dev_get_assert FIDO_ERR_NO_CREDENTIALS");
    EXPECT_EQ(key.openHandles(), 0);
}

TEST(LibFido2Device, CancelWhileTheKeyWaitsForATouchEndsCanceledAndReleasesTheKey) {
    SoftFido2 key;
    const Fido2Credential credential = madeCredential(key);
    // Set after the credential is made, as making it would otherwise wait for a cancel too.
    key.setWaitUntilCancelled(true);
    struct Case {
        const char* name;
        bool secret;
    };
    for (const Case& c : {Case{"make a credential", false}, Case{"get the secret", true}}) {
        SCOPED_TRACE(c.name);
        LibFido2Device device(on(key));
        std::optional<Fido2Failure> failure;
        std::thread worker([&] {
            failure = device.waitForKey();
            if (failure) return;
            if (c.secret) {
                failure = failureIn(device.hmacSecret({kRpId, credential.id, std::string(32, 's'), "g"}));
            } else {
                failure = failureIn(device.makeCredential(credentialRequest()));
            }
        });
        // Makes the cancel meet a request that is pending on the key. An earlier one could be
        // caught by the device's own flag checks, and the keep-alive cancel would go untested.
        ASSERT_TRUE(key.waitForPendingTouch(60s));
        device.cancel();
        worker.join();
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->code, kCanceled);
        EXPECT_EQ(key.openHandles(), 0);
    }
}

TEST(LibFido2Device, AnUntouchedKeyEndsCanceledWhenTheOperationsTimeRunsOut) {
    SoftFido2 key;
    key.setWaitUntilCancelled(true);
    LibFido2Device::Options options = on(key);
    // The key goes on waiting, so libfido2 stops reading after 200 ms with FIDO_ERR_RX. The code
    // is canceled because the full time has passed, while the message still shows the raw error.
    options.operationTimeout = 200ms;
    LibFido2Device device(options);
    ASSERT_FALSE(device.waitForKey().has_value());
    const Fido2Failure failure = failureIn(device.makeCredential(credentialRequest()));
    EXPECT_EQ(failure.code, kCanceled);
    EXPECT_EQ(failure.message, "fido_dev_make_cred FIDO_ERR_RX");
    EXPECT_EQ(key.openHandles(), 0);
}

TEST(LibFido2Device, WithoutAKeyTheWaitEndsCanceledAtItsLimitAndAtOnceOnCancel) {
    std::atomic<int> looks{0};
    LibFido2Device::Options options;
    options.open = [&looks]() -> fido_dev* {
        ++looks;
        return nullptr;
    };
    // Leaves time for about five looks, but a slow machine may manage fewer, so the test asks for
    // at least one.
    options.keyWait = 50ms;
    options.pollInterval = 10ms;
    {
        LibFido2Device device(options);
        const auto failure = device.waitForKey();
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->code, kCanceled);
        EXPECT_EQ(failure->message, "no key");
        EXPECT_GE(looks.load(), 1);
    }
    // A limit the test would never reach: only the cancel ends the wait.
    options.keyWait = std::chrono::hours(1);
    LibFido2Device device(options);
    // The counter goes on from the first device, so once it passes this value the worker has
    // entered its wait loop and the cancel does not come before it.
    const int before = looks;
    std::optional<Fido2Failure> failure;
    std::thread worker([&] { failure = device.waitForKey(); });
    while (looks <= before) std::this_thread::yield();
    device.cancel();
    worker.join();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code, kCanceled);
    EXPECT_EQ(failure->message, "canceled");
}

TEST(LibFido2Device, AKeyThatComesLaterIsUsed) {
    SoftFido2 key;
    std::atomic<int> looks{0};
    LibFido2Device::Options options;
    // Null on looks 1 and 2, the key on look 3; a count of exactly three shows that polling stops
    // once a key is found.
    options.open = [&]() -> fido_dev* { return ++looks < 3 ? nullptr : key.open(); };
    options.pollInterval = 1ms;
    LibFido2Device device(options);
    ASSERT_FALSE(device.waitForKey().has_value());
    EXPECT_EQ(looks.load(), 3);
    EXPECT_TRUE(std::holds_alternative<Fido2Credential>(device.makeCredential(credentialRequest())));
}

// Tests the mapping without a clock: FIDO_ERR_RX is failed here, though failureOf turns it into
// canceled after the full operation time.
TEST(LibFido2Device, ErrorsOfTheKeyMapToTheChannelsCodes) {
    struct Case {
        int error;
        const char* code;
        const char* message;
    };
    const Case cases[] = {
        {FIDO_ERR_ACTION_TIMEOUT, kCanceled, "step FIDO_ERR_ACTION_TIMEOUT"},
        {FIDO_ERR_USER_ACTION_TIMEOUT, kCanceled, "step FIDO_ERR_USER_ACTION_TIMEOUT"},
        {FIDO_ERR_KEEPALIVE_CANCEL, kCanceled, "step FIDO_ERR_KEEPALIVE_CANCEL"},
        {FIDO_ERR_PIN_REQUIRED, kFailed, "step FIDO_ERR_PIN_REQUIRED"},
        {FIDO_ERR_RX, kFailed, "step FIDO_ERR_RX"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Fido2Failure failure = webAuthnFailure("step", c.error);
        EXPECT_EQ(failure.code, c.code);
        EXPECT_EQ(failure.message, c.message);
    }
}

TEST(LibFido2Device, TheHmacSecretFlagIsReadFromTheAuthenticatorDatasExtensions) {
    const std::string header = std::string(32, 'h');
    // The length is given because the literal would otherwise end at its first NUL. With the
    // 32-byte hash and a flag byte this makes the 37-byte header.
    const std::string counter("\0\0\0\1", 4);
    const std::string hmacTrue =
        "\x6b"
        "hmac-secret"
        "\xf5";
    const std::string hmacFalse =
        "\x6b"
        "hmac-secret"
        "\xf4";
    // The literal is split after 0x6b because a hex escape takes all hex digits that follow and
    // would swallow the "c".
    const std::string protect =
        "\x6b"
        "credProtect"
        "\x02";
    // Attested credential data: AAGUID, a 2-byte id, a COSE key with a byte string inside.
    const std::string attested = std::string(16, 'a') + std::string("\0\x02ID", 4) + "\xa2\x01\x02\x21\x42xy";
    struct Case {
        const char* name;
        std::string authData;
        bool reports;
    };
    // 0x81 flags extensions, 0x41 a credential and 0xc1 both; 0xa1 and 0xa2 open maps of one and
    // two entries. "a map that ends early" announces two entries and holds one, "a key cut short"
    // announces 11 bytes and has 4.
    const Case cases[] = {
        {"no extensions", header + "\x01" + counter, false},
        {"true", header + "\x81" + counter + "\xa1" + hmacTrue, true},
        {"false", header + "\x81" + counter + "\xa1" + hmacFalse, false},
        {"after another", header + "\x81" + counter + "\xa2" + protect + hmacTrue, true},
        {"only another", header + "\x81" + counter + "\xa1" + protect, false},
        {"behind a credential", header + "\xc1" + counter + attested + "\xa1" + hmacTrue, true},
        {"extensions without the flag", header + "\x41" + counter + attested + "\xa1" + hmacTrue, false},
        {"a map that ends early", header + "\x81" + counter + "\xa2" + protect, false},
        {"a key cut short", header + "\x81" + counter + "\xa1\x6bhmac", false},
        {"a credential id longer than the data", header + "\xc1" + counter + std::string(16, 'a') + "\x7f\xff", false},
        {"shorter than the header", header, false},
    };
    for (const Case& c : cases) EXPECT_EQ(reportsHmacSecret(c.authData), c.reports) << c.name;
}

TEST(ClientData, Base64UrlAndTheEscapesOfTheOrigin) {
    // Covers every remainder: "foob" is one full group, "Zm9v", and a single byte left over, "Yg".
    const std::pair<std::string, std::string> base64[] = {{"", ""},        {"f", "Zg"},        {"fo", "Zm8"},
                                                          {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"}};
    for (const auto& [bytes, text] : base64) EXPECT_EQ(base64UrlEncode(bytes), text) << text;
    EXPECT_EQ(jsonEscape(std::string("a\"b\\c\x1f\n\0d", 9)), "a\\\"b\\\\c\\u001f\\u000a\\u0000d");
    EXPECT_EQ(jsonEscape("caf\xc3\xa9"), "caf\xc3\xa9") << "UTF-8 as it is";
    EXPECT_EQ(buildClientDataJson("webauthn.get", "hi", "vorblen.app"),
              "{\"type\":\"webauthn.get\",\"challenge\":\"aGk\",\"origin\":\"https://vorblen.app\"}");
}

}  // namespace
}  // namespace vorblen::runner
