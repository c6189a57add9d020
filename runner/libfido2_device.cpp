/*
 * Talks to one attached FIDO2 key through libfido2, to make a credential or to get the hmac-secret
 * for a salt. waitForKey must succeed first: it puts the opened key in m_key, which a single
 * makeCredential or hmacSecret call then uses and closes, so the next operation needs another
 * wait. Both send the hash of client data JSON built by the free functions here, and errors come
 * back as Fido2Failure values. m_mutex guards m_key and m_cancelled but is not held during the
 * blocking calls, so that cancel() can interrupt them from another thread. m_cancelled is never
 * reset: a cancelled device stays cancelled.
 */
#include "runner/libfido2_device.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

#include <fido.h>
#include <sodium.h>

namespace vorblen::runner {

namespace {

constexpr size_t kMaxListedKeys = 16;
// Authenticator data: the relying party's hash, the flags and the counter come first.
constexpr size_t kAuthDataHeader = 37;
// Flag bits in byte 32 of the data: 0xc1 has both this bit and the extension bit, 0x41 only this
// one, so no extension map is looked for behind the credential.
constexpr uint8_t kAttestedCredentialData = 0x40;
constexpr uint8_t kExtensionData = 0x80;
constexpr uint8_t kCborTrue = 0xf5;
// Bounds the recursion of skipItem, since the input decides the nesting: the outermost item is
// depth 0 and an item at depth 17 is refused.
constexpr int kMaxCborDepth = 16;
constexpr size_t kHmacSaltBytes = 32;

// Both the constructor and openFirstAttachedKey come through here, as the latter can be called
// without a device; call_once lets threads race and still runs fido_init a single time.
void initialiseOnce() {
    static std::once_flag done;
    std::call_once(done, [] { fido_init(0); });
}

struct CredentialFree {
    void operator()(fido_cred_t* credential) const { fido_cred_free(&credential); }
};
struct AssertionFree {
    void operator()(fido_assert_t* assertion) const { fido_assert_free(&assertion); }
};
using Credential = std::unique_ptr<fido_cred_t, CredentialFree>;
using Assertion = std::unique_ptr<fido_assert_t, AssertionFree>;

// Nulls only its own copy of the pointer, so a caller that keeps the key in a field must clear the
// field itself, as closeKey does.
void closeAndFree(fido_dev_t* key) {
    fido_dev_close(key);
    fido_dev_free(&key);
}

std::array<unsigned char, crypto_hash_sha256_BYTES> sha256Of(const std::string& text) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return digest;
}

const unsigned char* bytesOf(const std::string& bytes) {
    return reinterpret_cast<const unsigned char*>(bytes.data());
}

Fido2Failure canceled(std::string message) {
    return {kCanceled, std::move(message)};
}

// A credential of one algorithm with everything but the key's answer set; or the step that failed.
std::variant<Credential, Fido2Failure> credentialFor(int type, const Fido2CredentialRequest& request,
                                                     const std::array<unsigned char, 32>& clientDataHash) {
    Credential credential(fido_cred_new());
    if (!credential) return Fido2Failure{kFailed, "fido_cred_new"};
    int error = fido_cred_set_type(credential.get(), type);
    if (error != FIDO_OK) return webAuthnFailure("fido_cred_set_type", error);
    error = fido_cred_set_clientdata_hash(credential.get(), clientDataHash.data(), clientDataHash.size());
    if (error != FIDO_OK) return webAuthnFailure("fido_cred_set_clientdata_hash", error);
    error = fido_cred_set_rp(credential.get(), request.rpId.c_str(), request.rpName.c_str());
    if (error != FIDO_OK) return webAuthnFailure("fido_cred_set_rp", error);
    error = fido_cred_set_user(credential.get(), bytesOf(request.userId), request.userId.size(),
                               request.userName.c_str(), request.userName.c_str(), nullptr);
    if (error != FIDO_OK) return webAuthnFailure("fido_cred_set_user", error);
    error = fido_cred_set_extensions(credential.get(), FIDO_EXT_HMAC_SECRET);
    if (error != FIDO_OK) return webAuthnFailure("fido_cred_set_extensions", error);
    return credential;
}

// CBOR, as far as authenticator data needs it: one item's head, or a whole item skipped.
// Definite lengths only; false when the bytes end early.
bool readHead(std::string_view& in, int& major, uint64_t& argument) {
    if (in.empty()) return false;
    const auto first = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    // The top three bits are the major type, the low five the argument or its width: 0x6b is major
    // 3 with argument 11, a text string of 11 bytes.
    major = first >> 5;
    const int info = first & 0x1f;
    if (info < 24) {
        argument = static_cast<uint64_t>(info);
        return true;
    }
    if (info > 27) return false;
    // 24 to 27 stand for 1, 2, 4 and 8 bytes, read big-endian: 0x19 0x01 0x00 gives 256.
    const size_t width = size_t{1} << (info - 24);
    if (in.size() < width) return false;
    argument = 0;
    for (size_t i = 0; i < width; ++i) argument = argument << 8 | static_cast<uint8_t>(in[i]);
    in.remove_prefix(width);
    return true;
}

// On success the view stands just behind the item. After false it may stand in the middle of one,
// so callers give up instead of reading on.
bool skipItem(std::string_view& in, int depth) {
    int major = 0;
    uint64_t argument = 0;
    if (depth > kMaxCborDepth || !readHead(in, major, argument)) return false;
    switch (major) {
        case 2:
        case 3:
            if (argument > in.size()) return false;
            in.remove_prefix(static_cast<size_t>(argument));
            return true;
        case 4:
        case 5: {
            if (argument > in.size()) return false;  // every item takes a byte at least
            // A map holds a key and a value per entry. The check above caps argument at the bytes
            // left, which keeps the doubling from overflowing.
            const uint64_t items = major == 5 ? argument * 2 : argument;
            for (uint64_t i = 0; i < items; ++i) {
                if (!skipItem(in, depth + 1)) return false;
            }
            return true;
        }
        case 6:
            return skipItem(in, depth + 1);
        default:
            return true;  // integers and simple values are their head
    }
}

}  // namespace

// Walks the bytes in order: the fixed header, the credential if its flag is set, then the
// extension map. Nothing gives the length of the public key, so it has to be skipped item by item
// to find where the map starts.
bool reportsHmacSecret(std::string_view authData) {
    if (authData.size() < kAuthDataHeader) return false;
    const auto flags = static_cast<uint8_t>(authData[32]);
    std::string_view rest = authData.substr(kAuthDataHeader);
    if (flags & kAttestedCredentialData) {
        // AAGUID, the credential id's length and the id, then its public key.
        if (rest.size() < 18) return false;
        // Big-endian, behind the 16-byte AAGUID: 0x00 0x02 gives 2, so 20 bytes are dropped before
        // the public key. 0x7f 0xff gives 32767, which the next check refuses for shorter data.
        const size_t idLength = size_t{static_cast<uint8_t>(rest[16])} << 8 | static_cast<uint8_t>(rest[17]);
        if (rest.size() < 18 + idLength) return false;
        rest.remove_prefix(18 + idLength);
        if (!skipItem(rest, 0)) return false;
    }
    if (!(flags & kExtensionData)) return false;
    int major = 0;
    uint64_t entries = 0;
    if (!readHead(rest, major, entries) || major != 5) return false;
    // The count comes from the data and may be huge, but each pass consumes bytes or returns, so
    // the loop ends with the data.
    for (uint64_t i = 0; i < entries; ++i) {
        // A second view reads the key's head and name while rest stays in front of the key, so
        // skipItem can step over the whole key whatever its type.
        std::string_view key = rest;
        uint64_t keyLength = 0;
        if (!readHead(key, major, keyLength)) return false;
        const bool named =
            major == 3 && keyLength <= key.size() && key.substr(0, static_cast<size_t>(keyLength)) == "hmac-secret";
        if (!skipItem(rest, 0)) return false;
        // rest now stands at the value. Only the single byte for CBOR true counts; another value
        // answers false without a look at later entries.
        if (named) return !rest.empty() && static_cast<uint8_t>(rest[0]) == kCborTrue;
        if (!skipItem(rest, 0)) return false;
    }
    return false;
}

std::string base64UrlEncode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Three bytes make four characters: "foo" is split into the 6-bit values 25, 38, 61 and 47,
    // which gives "Zm9v".
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t group = uint32_t{static_cast<uint8_t>(bytes[i])} << 16 |
                               uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8 | static_cast<uint8_t>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) text.push_back(kAlphabet[(group >> shift) & 0x3f]);
    }
    // One byte left gives two characters and two bytes give three, with the missing low bits zero:
    // "f" becomes "Zg", "fo" becomes "Zm8".
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t group = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
        if (rest == 2) group |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
        text.push_back(kAlphabet[(group >> 18) & 0x3f]);
        text.push_back(kAlphabet[(group >> 12) & 0x3f]);
        if (rest == 2) text.push_back(kAlphabet[(group >> 6) & 0x3f]);
    }
    return text;
}

std::string jsonEscape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20) {
            char code[7];
            std::snprintf(code, sizeof code, "\\u%04x", byte);
            escaped += code;
        } else {
            if (c == '"' || c == '\\') escaped.push_back('\\');
            escaped.push_back(c);
        }
    }
    return escaped;
}

std::string buildClientDataJson(std::string_view type, std::string_view challenge, std::string_view rpId) {
    std::string json = "{\"type\":\"";
    json += type;
    json += "\",\"challenge\":\"";
    json += base64UrlEncode(challenge);
    json += "\",\"origin\":\"https://";
    json += jsonEscape(rpId);
    json += "\"}";
    return json;
}

Fido2Failure webAuthnFailure(std::string_view step, int error) {
    const bool gaveUp =
        error == FIDO_ERR_ACTION_TIMEOUT || error == FIDO_ERR_USER_ACTION_TIMEOUT || error == FIDO_ERR_KEEPALIVE_CANCEL;
    std::string message(step);
    message += ' ';
    message += fido_strerr(error);
    return {gaveUp ? kCanceled : kFailed, std::move(message)};
}

fido_dev* openFirstAttachedKey() {
    initialiseOnce();
    fido_dev_info_t* list = fido_dev_info_new(kMaxListedKeys);
    if (!list) return nullptr;
    size_t found = 0;
    if (fido_dev_info_manifest(list, kMaxListedKeys, &found) != FIDO_OK) found = 0;
    fido_dev_t* opened = nullptr;
    for (size_t i = 0; i < found && !opened; ++i) {
        fido_dev_t* key = fido_dev_new_with_info(fido_dev_info_ptr(list, i));
        if (!key) continue;
        if (fido_dev_open_with_info(key) == FIDO_OK) {
            opened = key;
        } else {
            fido_dev_free(&key);
        }
    }
    fido_dev_info_free(&list, kMaxListedKeys);
    return opened;
}

LibFido2Device::LibFido2Device() : LibFido2Device(Options{}) {}

LibFido2Device::LibFido2Device(Options options) : m_options(std::move(options)) {
    initialiseOnce();
}

LibFido2Device::~LibFido2Device() {
    closeKey();
}

// Looks at least once, even with a keyWait of zero, because the deadline is checked after the
// opener has run. A key that is already held answers at once.
std::optional<Fido2Failure> LibFido2Device::waitForKey() {
    const auto deadline = std::chrono::steady_clock::now() + m_options.keyWait;
    std::unique_lock lock(m_mutex);
    while (true) {
        if (m_cancelled) return canceled("canceled");
        if (m_key) return std::nullopt;
        // Opening a key can take a while and cancel() needs the mutex, so the opener runs without
        // it.
        lock.unlock();
        fido_dev_t* found = m_options.open ? m_options.open() : nullptr;
        lock.lock();
        if (found) {
            // A cancel during the opener found m_key null and could not reach this key, so the
            // flag is checked again before the key is kept.
            if (m_cancelled) {
                closeAndFree(found);
                return canceled("canceled");
            }
            fido_dev_set_timeout(found, static_cast<int>(m_options.operationTimeout.count()));
            m_key = found;
            return std::nullopt;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return canceled("no key");
        // Sleeps until the next poll or the deadline, whichever is earlier, so a last look is made
        // at the deadline. The predicate ignores spurious wake-ups and also sees a cancel that
        // came before the wait.
        m_wake.wait_until(lock, std::min(now + m_options.pollInterval, deadline), [this] { return m_cancelled; });
    }
}

Fido2Result<Fido2Credential> LibFido2Device::makeCredential(const Fido2CredentialRequest& request) {
    fido_dev_t* key = heldKey();
    if (!key) return cancelled() ? canceled("canceled") : Fido2Failure{kFailed, "no key"};
    const auto clientDataHash = sha256Of(buildClientDataJson("webauthn.create", request.challenge, request.rpId));
    Credential credential;
    int error = FIDO_ERR_UNSUPPORTED_ALGORITHM;
    auto started = std::chrono::steady_clock::now();
    // libfido2 offers one algorithm per request: a key without ES256 refuses it before any touch.
    for (const int type : {COSE_ES256, COSE_RS256}) {
        auto made = credentialFor(type, request, clientDataHash);
        if (auto* failure = std::get_if<Fido2Failure>(&made)) {
            closeKey();
            return std::move(*failure);
        }
        credential = std::move(std::get<Credential>(made));
        // Catches a cancel that came while no request was pending on the key, when fido_dev_cancel
        // had nothing to end.
        if (cancelled()) break;
        started = std::chrono::steady_clock::now();
        error = fido_dev_make_cred(key, credential.get(), nullptr);
        if (error != FIDO_ERR_UNSUPPORTED_ALGORITHM) break;
    }
    closeKey();
    // A cancel wins over the outcome, even over a credential the key has just made.
    if (cancelled()) return canceled("canceled");
    if (error != FIDO_OK) return failureOf("fido_dev_make_cred", error, started);
    const size_t idLength = fido_cred_id_len(credential.get());
    if (idLength == 0) return Fido2Failure{kFailed, "no credential id"};
    Fido2Credential made;
    made.id.assign(reinterpret_cast<const char*>(fido_cred_id_ptr(credential.get())), idLength);
    made.hmacSecret =
        reportsHmacSecret(std::string_view(reinterpret_cast<const char*>(fido_cred_authdata_raw_ptr(credential.get())),
                                           fido_cred_authdata_raw_len(credential.get())));
    return made;
}

Fido2Result<SecretBytes> LibFido2Device::hmacSecret(const Fido2SecretRequest& request) {
    if (request.salt.size() != kHmacSaltBytes) {
        closeKey();
        return Fido2Failure{kFailed, "salt must be 32 bytes"};
    }
    fido_dev_t* key = heldKey();
    if (!key) return cancelled() ? canceled("canceled") : Fido2Failure{kFailed, "no key"};
    const auto clientDataHash = sha256Of(buildClientDataJson("webauthn.get", request.challenge, request.rpId));
    Assertion assertion(fido_assert_new());
    if (!assertion) {
        closeKey();
        return Fido2Failure{kFailed, "fido_assert_new"};
    }
    // All five calls run, in the order written, before the loop looks at a result; the first one
    // that failed is reported.
    const std::pair<const char*, int> steps[] = {
        {"fido_assert_set_clientdata_hash",
         fido_assert_set_clientdata_hash(assertion.get(), clientDataHash.data(), clientDataHash.size())},
        {"fido_assert_set_rp", fido_assert_set_rp(assertion.get(), request.rpId.c_str())},
        {"fido_assert_allow_cred",
         fido_assert_allow_cred(assertion.get(), bytesOf(request.credentialId), request.credentialId.size())},
        {"fido_assert_set_extensions", fido_assert_set_extensions(assertion.get(), FIDO_EXT_HMAC_SECRET)},
        {"fido_assert_set_hmac_salt",
         fido_assert_set_hmac_salt(assertion.get(), bytesOf(request.salt), kHmacSaltBytes)},
    };
    for (const auto& [step, error] : steps) {
        if (error != FIDO_OK) {
            closeKey();
            return webAuthnFailure(step, error);
        }
    }
    const auto started = std::chrono::steady_clock::now();
    const int error = cancelled() ? FIDO_ERR_KEEPALIVE_CANCEL : fido_dev_get_assert(key, assertion.get(), nullptr);
    closeKey();
    if (cancelled()) return canceled("canceled");
    if (error != FIDO_OK) return failureOf("fido_dev_get_assert", error, started);
    // The key answered, but without a secret, so the caller gets kUnavailable and can tell this
    // from a key that failed.
    if (fido_assert_count(assertion.get()) < 1 || fido_assert_hmac_secret_len(assertion.get(), 0) == 0) {
        return Fido2Failure{kUnavailable, "no hmac-secret"};
    }
    // fido_assert_free wipes libfido2's own copy.
    return SecretBytes(fido_assert_hmac_secret_ptr(assertion.get(), 0),
                       fido_assert_hmac_secret_len(assertion.get(), 0));
}

void LibFido2Device::cancel() {
    // Held across fido_dev_cancel, so that closeKey cannot free the key in between.
    std::lock_guard lock(m_mutex);
    m_cancelled = true;
    // A write to the key from this thread while the worker reads; the key answers the request it
    // is waiting on with the keep-alive cancel.
    if (m_key) fido_dev_cancel(m_key);
    m_wake.notify_all();
}

// Callers use the pointer after the lock is gone, so nothing but the running operation may close
// the key meanwhile; cancel() signals it and leaves it open.
fido_dev* LibFido2Device::heldKey() {
    std::lock_guard lock(m_mutex);
    return m_cancelled ? nullptr : m_key;
}

bool LibFido2Device::cancelled() {
    std::lock_guard lock(m_mutex);
    return m_cancelled;
}

void LibFido2Device::closeKey() {
    std::lock_guard lock(m_mutex);
    if (!m_key) return;
    closeAndFree(m_key);
    m_key = nullptr;
}

Fido2Failure LibFido2Device::failureOf(std::string_view step, int error,
                                       std::chrono::steady_clock::time_point started) {
    Fido2Failure failure = webAuthnFailure(step, error);
    // libfido2 gives up reading when the time it was given runs out; the key is then still
    // waiting for a touch, which is a timeout and not a broken key.
    const bool ranOut = (error == FIDO_ERR_RX || error == FIDO_ERR_TX) &&
                        std::chrono::steady_clock::now() - started >= m_options.operationTimeout;
    // With a limit of 200 ms, FIDO_ERR_RX after 200 ms becomes canceled, while the same error
    // after 5 ms stays failed. The message keeps libfido2's error either way.
    if (ranOut) failure.code = kCanceled;
    return failure;
}

}  // namespace vorblen::runner
