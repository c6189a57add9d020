/*
 * Emulates a FIDO2 security key in memory and plugs it into libfido2 as a set of HID report
 * functions. A report written by libfido2 goes through receive, which joins reports into a
 * message, then dispatch and answerCbor, and the reply is queued in the Handle's outbox for
 * readReport. All of this runs inside the write call; there is no thread of its own. State is
 * shared by the SoftFido2 object and its open handles, and its mutex also guards the handles'
 * contents. A path registry leads libfido2's open call to the right State.
 */
#include "tests/support/soft_fido2/soft_fido2.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include "tests/support/soft_fido2/cbor_value.h"

namespace vorblen::test {

namespace {

using cbor::Value;

// CTAPHID (FIDO Client to Authenticator Protocol, section 11.2).
constexpr size_t kReportSize = 64;
// An initialization report spends 7 bytes on channel (4), command (1) and length (2), which leaves
// 57 for data.
constexpr size_t kInitData = kReportSize - 7;
// A continuation report has only the channel and a sequence byte, which leaves 59.
constexpr size_t kContData = kReportSize - 5;
// Sequence numbers run from 0 to 127, because the top bit of that byte marks a command. That
// allows 57 + 128 * 59 = 7609 bytes.
constexpr size_t kMaxMessage = kInitData + 128 * kContData;
// The channel a client uses for its first init, before it has been given one of its own.
constexpr uint32_t kBroadcast = 0xffffffff;
constexpr uint8_t kHidPing = 0x01;
constexpr uint8_t kHidInit = 0x06;
constexpr uint8_t kHidCbor = 0x10;
constexpr uint8_t kHidCancel = 0x11;
constexpr uint8_t kHidKeepalive = 0x3b;
constexpr uint8_t kHidError = 0x3f;
constexpr uint8_t kCapabilityCbor = 0x04;
constexpr uint8_t kCapabilityNoMsg = 0x08;
constexpr uint8_t kKeepaliveTouchNeeded = 2;
constexpr uint8_t kHidErrorCommand = 0x01;
constexpr uint8_t kHidErrorLength = 0x03;
constexpr uint8_t kHidErrorSequence = 0x04;
constexpr uint8_t kHidErrorBusy = 0x06;

// CTAP2 commands and status codes.
constexpr uint8_t kMakeCredential = 0x01;
constexpr uint8_t kGetAssertion = 0x02;
constexpr uint8_t kGetInfo = 0x04;
constexpr uint8_t kClientPin = 0x06;
constexpr uint8_t kOk = 0x00;
constexpr uint8_t kInvalidCommand = 0x01;
constexpr uint8_t kInvalidParameter = 0x02;
constexpr uint8_t kInvalidLength = 0x03;
constexpr uint8_t kInvalidCbor = 0x12;
constexpr uint8_t kMissingParameter = 0x14;
constexpr uint8_t kUnsupportedAlgorithm = 0x26;
constexpr uint8_t kUnsupportedOption = 0x2b;
constexpr uint8_t kKeepaliveCancel = 0x2d;
constexpr uint8_t kNoCredentials = 0x2e;
constexpr uint8_t kPinAuthInvalid = 0x33;
constexpr uint8_t kInvalidSubcommand = 0x3e;

// Authenticator data flags.
constexpr uint8_t kUserPresent = 0x01;
constexpr uint8_t kAttestedCredential = 0x40;
constexpr uint8_t kExtensionData = 0x80;

// Has to be exactly 16 bytes: authenticator data has no length field for it, so another size would
// shift everything behind it.
constexpr std::string_view kAaguid{"soft-fido2-test!", 16};

// ---------------------------------------------------------------------------------------------
// Cryptography (OpenSSL)

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::shared_ptr<EVP_PKEY>;

// Takes over the caller's reference. Copies of a Key share one EVP_PKEY, and the last one to go
// frees it.
Key ownKey(EVP_PKEY* key) {
    return Key(key, KeyFree{});
}

// A failure is thrown rather than returned; on the way through libfido2, writeReport turns it into
// a failed write.
std::string randomText(size_t count) {
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        throw std::runtime_error("RAND_bytes");
    }
    return bytes;
}

std::string sha256Of(std::string_view data) {
    std::string digest(32, '\0');
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &length, EVP_sha256(),
               nullptr);
    return digest;
}

std::string hmacOf(std::string_view key, std::string_view data) {
    std::string mac(32, '\0');
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), reinterpret_cast<unsigned char*>(mac.data()), &length);
    return mac;
}

// PIN protocol one: AES-256-CBC, a zero IV, no padding.
std::string aesCbc(std::string_view key, std::string_view data, bool encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const unsigned char iv[16] = {};
    std::string out(data.size() + 16, '\0');
    int written = 0;
    int last = 0;
    if (!context ||
        EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                          iv, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
        EVP_CipherUpdate(context.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                         reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(context.get(), reinterpret_cast<unsigned char*>(out.data()) + written, &last) != 1) {
        throw std::runtime_error("AES-256-CBC");
    }
    out.resize(static_cast<size_t>(written + last));
    return out;
}

Key newKey(int algorithm) {
    // The bit count goes through a variadic call that reads a size_t, so a plain int literal would
    // have the wrong type. An algorithm other than RS256 gets a P-256 key.
    EVP_PKEY* key = algorithm == COSE_RS256 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                                            : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!key) throw std::runtime_error("key generation");
    return ownKey(key);
}

// Pads with zeros on the left up to width. A P-256 coordinate that happens to start with a zero
// byte would otherwise come out as 31 bytes and make a malformed COSE key.
std::string numberOf(const Key& key, const char* name, int width) {
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), name, &number) != 1) throw std::runtime_error(name);
    std::string bytes(static_cast<size_t>(width), '\0');
    BN_bn2binpad(number, reinterpret_cast<unsigned char*>(bytes.data()), width);
    BN_free(number);
    return bytes;
}

// The public key as COSE_Key, in CTAP2's canonical key order.
Value coseKey(const Key& key, int algorithm) {
    // Encoded, the labels 1, 3, -1, -2 and -3 are the bytes 01, 03, 20, 21 and 22, so this order
    // is ascending. clientPin also relies on the algorithm's value being at index 3.
    if (algorithm == COSE_RS256) {
        return Value::map({Value::integer(1), Value::integer(COSE_KTY_RSA), Value::integer(3),
                           Value::integer(COSE_RS256), Value::integer(-1),
                           Value::bytes(numberOf(key, OSSL_PKEY_PARAM_RSA_N, 256)), Value::integer(-2),
                           Value::bytes(numberOf(key, OSSL_PKEY_PARAM_RSA_E, 3))});
    }
    return Value::map({Value::integer(1), Value::integer(COSE_KTY_EC2), Value::integer(3), Value::integer(algorithm),
                       Value::integer(-1), Value::integer(COSE_P256), Value::integer(-2),
                       Value::bytes(numberOf(key, OSSL_PKEY_PARAM_EC_PUB_X, 32)), Value::integer(-3),
                       Value::bytes(numberOf(key, OSSL_PKEY_PARAM_EC_PUB_Y, 32))});
}

// The first EVP_DigestSign only asks for the largest possible size. An ECDSA signature is DER
// encoded and often shorter, so the string is cut to the real length after the second call;
// leftover zeros would spoil it.
std::string signatureOf(const Key& key, std::string_view data) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t length = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, bytes, data.size()) != 1) {
        throw std::runtime_error("sign");
    }
    std::string signature(length, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes,
                       data.size()) != 1) {
        throw std::runtime_error("sign");
    }
    signature.resize(length);
    return signature;
}

// The P-256 point (x, y) as a key, or null when it is not on the curve.
Key pointKey(const std::string& x, const std::string& y) {
    if (x.size() != 32 || y.size() != 32) return nullptr;
    // 0x04 marks an uncompressed point: 1 + 32 + 32 = 65 bytes.
    const std::string point = std::string(1, '\x04') + x + y;
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(builder, OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0);
    OSSL_PARAM_BLD_push_octet_string(builder, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    // The builder only keeps pointers to what was pushed, and this call copies it, so point has to
    // live at least until here.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    if (!context || !params || EVP_PKEY_fromdata_init(context) != 1 ||
        EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        key = nullptr;
    }
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    return key ? ownKey(key) : nullptr;
}

// PIN protocol one's shared secret: SHA-256 of the ECDH x coordinate. Empty when the platform's
// key is unusable.
std::string sharedSecret(const Key& own, const Key& peer) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(own.get(), nullptr),
                                                                        EVP_PKEY_CTX_free);
    size_t length = 0;
    if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
        EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(context.get(), nullptr, &length) != 1) {
        return {};
    }
    std::string z(length, '\0');
    if (EVP_PKEY_derive(context.get(), reinterpret_cast<unsigned char*>(z.data()), &length) != 1) return {};
    z.resize(length);
    return sha256Of(z);
}

// Writes the low width bytes, highest first: 32 in a width of 2 gives 00 20.
std::string bigEndian(uint32_t value, int width) {
    std::string bytes;
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(value >> shift));
    return bytes;
}

// The bytes are widened to uint32_t before the shift; as an int, a first byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t readBigEndian(const unsigned char* bytes) {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | uint32_t{bytes[3]};
}

// ---------------------------------------------------------------------------------------------
// Registry: libfido2 opens a key by its path.

std::mutex& registryMutex() {
    static std::mutex mutex;
    return mutex;
}

// Weak pointers, so that an entry does not keep a key alive. openReports has to lock one and cope
// with an empty result.
std::map<std::string, std::weak_ptr<SoftFido2::State>>& registry() {
    static std::map<std::string, std::weak_ptr<SoftFido2::State>> keys;
    return keys;
}

}  // namespace

// Everything one key remembers, shared by the SoftFido2 object and the open handles. Hold the
// mutex for the fields below it; agreement is the exception, as it is not changed after
// construction.
struct SoftFido2::State {
    struct Credential {
        std::string id;
        // Ties the credential to its relying party: getAssertion ignores a matching ID when this
        // hash differs.
        std::string rpIdHash;
        int algorithm = COSE_ES256;
        Key key;
        // The HMAC key for this credential's hmac-secret outputs, 32 bytes; credentialRandom hands
        // it out.
        std::string random;
        // Fixed when the credential is made. An output needs both this and the State's switch of
        // the same name.
        bool hmacSecret = false;
    };

    mutable std::mutex mutex;
    // Signalled after written reports and when handles open or close. Readers and
    // waitForPendingTouch share it, so each wait must test its own condition again on waking.
    mutable std::condition_variable changed;
    bool hmacSecret = true;
    bool waitUntilCancelled = false;
    std::vector<int> algorithms{COSE_ES256};
    std::vector<Credential> credentials;
    // One key agreement pair for the lifetime of the State, so a public key fetched through
    // clientPin stays valid for later assertions.
    Key agreement = newKey(COSE_ES256);
    // Counted over all handles, so two devices open on the same key get different channels.
    uint32_t nextChannel = 0x51f70001;
    // One signature counter for all credentials. It is raised before use, so the first
    // authenticator data carries 1.
    uint32_t counter = 0;
    int openHandles = 0;
    int pendingTouches = 0;
    // In order of arrival. A request is recorded once its required fields are there, so one
    // refused later, for its algorithm or an unknown credential, is in here too.
    std::vector<Request> requests;
};

namespace {

using State = SoftFido2::State;
using Report = std::array<unsigned char, kReportSize>;

// What a command handler returns: either a finished status and body, or only afterTouch. When
// afterTouch is set, answerCbor ignores the other two and sends what the function returns.
struct Answer {
    uint8_t status = kOk;
    std::optional<Value> body;
    // Set when the request needs a touch first: makes the answer then.
    std::function<Answer()> afterTouch;
};

Answer refuse(uint8_t status) {
    return Answer{status, std::nullopt, {}};
}

// One device of libfido2 open on the key: its reports to read and the message it is writing.
struct Handle {
    std::shared_ptr<State> state;
    std::deque<Report> outbox;
    // A message being put together from reports: length is the size announced in the first one,
    // data what has come so far.
    struct Incoming {
        uint32_t channel = 0;
        uint8_t command = 0;
        size_t length = 0;
        std::string data;
        uint8_t nextSequence = 0;
    };
    std::optional<Incoming> incoming;
    std::optional<uint32_t> waitingChannel;  // a request there waits for a touch
};

// Cuts a message into reports and queues them. A payload of 100 bytes makes two: 57 bytes in the
// first, then 43 with sequence number 0 and zeros behind them. An empty payload still makes one
// report. The caller holds the State's mutex and wakes the readers.
void send(Handle& handle, uint32_t channel, uint8_t command, std::string_view payload) {
    Report report{};
    const std::string cid = bigEndian(channel, 4);
    std::memcpy(report.data(), cid.data(), 4);
    // The top bit tells an initialization report from a continuation, whose fifth byte is a
    // sequence number.
    report[4] = static_cast<unsigned char>(0x80 | command);
    report[5] = static_cast<unsigned char>(payload.size() >> 8);
    report[6] = static_cast<unsigned char>(payload.size());
    size_t sent = std::min(payload.size(), kInitData);
    std::memcpy(report.data() + 7, payload.data(), sent);
    handle.outbox.push_back(report);
    for (uint8_t sequence = 0; sent < payload.size(); ++sequence) {
        // The array is reused, and without clearing it a short last part would be followed by
        // bytes of the report before.
        report.fill(0);
        std::memcpy(report.data(), cid.data(), 4);
        report[4] = sequence;
        const size_t part = std::min(payload.size() - sent, kContData);
        std::memcpy(report.data() + 5, payload.data() + sent, part);
        sent += part;
        handle.outbox.push_back(report);
    }
}

// For faults of the transport, such as a bad length or sequence. A refused CTAP2 command gets a
// status byte in an ordinary CBOR reply instead, through sendAnswer.
void sendHidError(Handle& handle, uint32_t channel, uint8_t error) {
    send(handle, channel, kHidError, std::string(1, static_cast<char>(error)));
}

// The status byte comes first and the CBOR body follows directly. A refusal has no body, so it is
// a single byte.
void sendAnswer(Handle& handle, uint32_t channel, const Answer& answer) {
    std::string payload(1, static_cast<char>(answer.status));
    if (answer.body) payload += cbor::encode(*answer.body);
    send(handle, channel, kHidCbor, payload);
}

// Null when the key is missing, when its value has another type and when map is no map at all, so
// callers need a single check. The pointer leads into map and is valid only as long as that is.
const std::string* bytesAt(const Value& map, int64_t key) {
    const Value* value = map.find(key);
    return value && value->is(Value::Kind::bytes) ? &value->asString() : nullptr;
}

const std::string* textAt(const Value& map, std::string_view key) {
    const Value* value = map.find(key);
    return value && value->is(Value::Kind::text) ? &value->asString() : nullptr;
}

bool optionOn(const Value& request, int64_t key, std::string_view name) {
    const Value* options = request.find(key);
    const Value* option = options ? options->find(name) : nullptr;
    return option && option->is(Value::Kind::boolean) && option->asBoolean();
}

// Not the negation of optionOn: for an absent option both are false. getAssertion needs this to
// tell an explicit "up": false from a request that leaves the option out.
bool optionOff(const Value& request, int64_t key, std::string_view name) {
    const Value* options = request.find(key);
    const Value* option = options ? options->find(name) : nullptr;
    return option && option->is(Value::Kind::boolean) && !option->asBoolean();
}

// Needs no touch. The text keys are ordered by length first, so "plat" comes after "rk" and "up",
// as canonical CTAP2 order wants.
Answer getInfo(const State& state) {
    std::vector<Value> extensions;
    if (state.hmacSecret) extensions.push_back(Value::text("hmac-secret"));
    return Answer{
        kOk,
        Value::map({Value::integer(1), Value::array({Value::text("FIDO_2_0")}), Value::integer(2),
                    Value::array(std::move(extensions)), Value::integer(3), Value::bytes(std::string(kAaguid)),
                    Value::integer(4),
                    Value::map({Value::text("rk"), Value::boolean(false), Value::text("up"), Value::boolean(true),
                                Value::text("plat"), Value::boolean(false)}),
                    Value::integer(5), Value::integer(1200), Value::integer(6), Value::array({Value::integer(1)})}),
        {}};
}

// Supports a single subcommand, the one that returns the public key agreement key. A client needs
// that key to encrypt the salts which openSalts later decrypts.
Answer clientPin(const State& state, const Value& request) {
    const Value* protocol = request.find(1);
    const Value* subcommand = request.find(2);
    if (!protocol || !subcommand) return refuse(kMissingParameter);
    if (!protocol->is(Value::Kind::integer) || protocol->asInteger() != 1) return refuse(kInvalidParameter);
    if (!subcommand->is(Value::Kind::integer) || subcommand->asInteger() != 2) return refuse(kInvalidSubcommand);
    Value key = coseKey(state.agreement, COSE_ES256);
    // The key agreement key is announced as ECDH-ES+HKDF-256.
    std::vector<Value> entries = key.items();
    // Index 3 is the value of label 3, the algorithm: coseKey starts with 1, key type, 3,
    // algorithm. Changing coseKey's order would overwrite the wrong entry.
    entries[3] = Value::integer(COSE_ECDH_ES256);
    return Answer{kOk, Value::map({Value::integer(1), Value::map(std::move(entries))}), {}};
}

// Checks the request and records it at once, but leaves making the credential to afterTouch. A
// request that is cancelled while it waits therefore adds no credential and does not raise the
// counter.
Answer makeCredential(State& state, const Value& request) {
    const std::string* clientDataHash = bytesAt(request, 1);
    const Value* rp = request.find(2);
    const Value* user = request.find(3);
    const Value* params = request.find(4);
    if (!clientDataHash || !rp || !user || !params || !params->is(Value::Kind::array)) {
        return refuse(kMissingParameter);
    }
    const std::string* rpId = textAt(*rp, "id");
    const Value* userId = user->find("id");
    if (!rpId || !userId || !userId->is(Value::Kind::bytes)) return refuse(kMissingParameter);

    SoftFido2::Request seen;
    seen.command = kMakeCredential;
    seen.rpId = *rpId;
    if (const std::string* name = textAt(*rp, "name")) seen.rpName = *name;
    if (const std::string* name = textAt(*user, "name")) seen.userName = *name;
    seen.userId = userId->asString();
    seen.clientDataHash = *clientDataHash;
    std::optional<int> chosen;
    for (const Value& param : params->items()) {
        const Value* algorithm = param.find("alg");
        const std::string* type = textAt(param, "type");
        // An entry without a numeric "alg" or a text "type" is skipped, and does not make the
        // whole request fail.
        if (!algorithm || !algorithm->is(Value::Kind::integer) || !type) continue;
        seen.algorithms.push_back(static_cast<int>(algorithm->asInteger()));
        // The request's order decides, not the key's. If the request lists RS256 and then ES256
        // and the key offers only ES256, ES256 is chosen. The loop still goes on after a choice,
        // so that seen.algorithms holds the full list.
        if (chosen || *type != "public-key") continue;
        for (int offered : state.algorithms) {
            if (offered == algorithm->asInteger()) chosen = offered;
        }
    }
    // Recorded before the refusals below, so that requests() shows those attempts as well.
    state.requests.push_back(seen);
    if (!chosen) return refuse(kUnsupportedAlgorithm);
    if (optionOn(request, 7, "rk") || optionOn(request, 7, "uv")) return refuse(kUnsupportedOption);
    const Value* extensions = request.find(6);
    const Value* asked = extensions ? extensions->find("hmac-secret") : nullptr;
    const bool wantsHmacSecret = asked && asked->is(Value::Kind::boolean) && asked->asBoolean();

    Answer answer;
    // state is held by reference: the function runs inside answerCbor or is dropped there, while
    // the handle keeps State alive. The rest is copied, since the request is gone once answerCbor
    // returns.
    answer.afterTouch = [&state, rpIdHash = sha256Of(*rpId), algorithm = *chosen, wantsHmacSecret] {
        State::Credential credential;
        credential.id = randomText(32);
        credential.rpIdHash = rpIdHash;
        credential.algorithm = algorithm;
        credential.key = newKey(algorithm);
        credential.random = randomText(32);
        credential.hmacSecret = wantsHmacSecret && state.hmacSecret;
        std::string authData = rpIdHash;
        // Gives 0x41, or 0xc1 with the extension. The flag and the map appended further down
        // depend on the same condition; if they disagreed, a parser would find too few or too many
        // bytes.
        authData.push_back(
            static_cast<char>(kUserPresent | kAttestedCredential | (credential.hmacSecret ? kExtensionData : 0)));
        // The layout is fixed: hash (32 bytes), flags (1), counter (4), AAGUID (16), ID length
        // (2), ID (32), public key, extensions. The last two have no length field, so a reader
        // finds their ends by decoding the CBOR.
        authData += bigEndian(++state.counter, 4);
        authData += kAaguid;
        authData += bigEndian(static_cast<uint32_t>(credential.id.size()), 2);
        authData += credential.id;
        authData += cbor::encode(coseKey(credential.key, algorithm));
        if (credential.hmacSecret) {
            authData += cbor::encode(Value::map({Value::text("hmac-secret"), Value::boolean(true)}));
        }
        // Moved from only here, after its ID and key have gone into authData.
        state.credentials.push_back(std::move(credential));
        // Format "none" goes with an empty statement: the new credential is not vouched for by a
        // signature.
        return Answer{kOk,
                      Value::map({Value::integer(1), Value::text("none"), Value::integer(2),
                                  Value::bytes(std::move(authData)), Value::integer(3), Value::map({})}),
                      {}};
    };
    return answer;
}

// The salts of an hmac-secret input, decrypted; or the status that refuses them.
std::variant<std::string, uint8_t> openSalts(const State& state, const Value& input, std::string& secret) {
    const Value* agreement = input.find(1);
    const std::string* saltEnc = bytesAt(input, 2);
    const std::string* saltAuth = bytesAt(input, 3);
    if (!agreement || !saltEnc || !saltAuth) return kMissingParameter;
    // COSE labels -2 and -3 are the x and y coordinates. pointKey gives null for a wrong length or
    // a point off the curve.
    const std::string* x = bytesAt(*agreement, -2);
    const std::string* y = bytesAt(*agreement, -3);
    const Key platform = x && y ? pointKey(*x, *y) : nullptr;
    if (!platform) return kInvalidParameter;
    secret = sharedSecret(state.agreement, platform);
    if (secret.empty()) return kInvalidParameter;
    // saltAuth is the first 16 bytes of the HMAC over the still encrypted salts, so it is checked
    // before anything is decrypted.
    if (hmacOf(secret, *saltEnc).substr(0, 16) != *saltAuth) return kPinAuthInvalid;
    // Must come before aesCbc, which throws on a length that is no multiple of 16. The client
    // would then see a failed write instead of a status.
    if (saltEnc->size() != 32 && saltEnc->size() != 64) return kInvalidLength;
    return aesCbc(secret, *saltEnc, false);
}

// Finds the credential, works out the hmac-secret output and prepares the signing step. Whatever
// can be refused is refused before the touch, so a client gets those errors without a keepalive
// first.
Answer getAssertion(State& state, const Value& request) {
    const Value* rpIdValue = request.find(1);
    const std::string* clientDataHash = bytesAt(request, 2);
    if (!rpIdValue || !rpIdValue->is(Value::Kind::text) || !clientDataHash) return refuse(kMissingParameter);
    const std::string& rpId = rpIdValue->asString();
    SoftFido2::Request seen;
    seen.command = kGetAssertion;
    seen.rpId = rpId;
    seen.clientDataHash = *clientDataHash;
    state.requests.push_back(seen);

    const std::string rpIdHash = sha256Of(rpId);
    const State::Credential* credential = nullptr;
    // Only credentials named in the allow list are looked for. Without a list the answer is
    // kNoCredentials, which fits getInfo announcing "rk" as false.
    if (const Value* allowed = request.find(3); allowed && allowed->is(Value::Kind::array)) {
        for (const Value& descriptor : allowed->items()) {
            const Value* id = descriptor.find("id");
            if (!id || !id->is(Value::Kind::bytes)) continue;
            for (const auto& candidate : state.credentials) {
                // The pointer leads into state.credentials, and adding a credential could move the
                // elements. That is why the lambda below copies the ID and the key instead of
                // keeping it.
                if (candidate.id == id->asString() && candidate.rpIdHash == rpIdHash) credential = &candidate;
            }
        }
    }
    if (!credential) return refuse(kNoCredentials);
    if (optionOn(request, 5, "uv")) return refuse(kUnsupportedOption);

    std::optional<std::string> hmacOutput;
    const Value* extensions = request.find(4);
    const Value* input = extensions ? extensions->find("hmac-secret") : nullptr;
    // If the extension is switched off or the credential was made without it, the input is ignored
    // and the assertion goes out without an output, not as an error.
    if (input && state.hmacSecret && credential->hmacSecret) {
        std::string secret;
        auto salts = openSalts(state, *input, secret);
        if (const auto* status = std::get_if<uint8_t>(&salts)) return refuse(*status);
        const std::string& salt = std::get<std::string>(salts);
        std::string output = hmacOf(credential->random, salt.substr(0, 32));
        // Each 32-byte salt gets its own HMAC: a 64-byte input gives 64 bytes of output, the first
        // half for the first salt. Both sizes fit aesCbc, which adds no padding.
        if (salt.size() == 64) output += hmacOf(credential->random, salt.substr(32));
        hmacOutput = aesCbc(secret, output, true);
    }

    Answer answer;
    auto make = [&state, rpIdHash, id = credential->id, key = credential->key, clientDataHash = *clientDataHash,
                 hmacOutput] {
        std::string authData = rpIdHash;
        authData.push_back(static_cast<char>(kUserPresent | (hmacOutput ? kExtensionData : 0)));
        authData += bigEndian(++state.counter, 4);
        if (hmacOutput) authData += cbor::encode(Value::map({Value::text("hmac-secret"), Value::bytes(*hmacOutput)}));
        // The signature covers the authenticator data followed by the client data hash, so
        // authData must be complete here, extension map included.
        std::string signature = signatureOf(key, authData + clientDataHash);
        return Answer{kOk,
                      Value::map({Value::integer(1),
                                  Value::map({Value::text("id"), Value::bytes(id), Value::text("type"),
                                              Value::text("public-key")}),
                                  Value::integer(2), Value::bytes(std::move(authData)), Value::integer(3),
                                  Value::bytes(std::move(signature))}),
                      {}};
    };
    // With an explicit "up": false the answer is made at once. answerCbor then sends no keepalive,
    // and waitUntilCancelled does not hold the request back.
    if (optionOff(request, 5, "up")) return make();
    answer.afterTouch = std::move(make);
    return answer;
}

// Handles one complete CTAP2 message: a command byte, then an optional CBOR map. The caller holds
// the State's mutex.
void answerCbor(Handle& handle, uint32_t channel, std::string_view message) {
    State& state = *handle.state;
    if (message.empty()) {
        sendHidError(handle, channel, kHidErrorLength);
        return;
    }
    const auto command = static_cast<uint8_t>(message[0]);
    std::optional<Value> request;
    if (message.size() > 1) {
        size_t used = 0;
        request = cbor::decode(message.substr(1), &used);
        // used must reach the end, so bytes after the map are refused too. This check comes before
        // the command is looked at, so an unknown command with broken CBOR gets kInvalidCbor.
        if (!request || used != message.size() - 1 || !request->is(Value::Kind::map)) {
            sendAnswer(handle, channel, refuse(kInvalidCbor));
            return;
        }
    }
    // A command sent without parameters is treated like one with an empty map, so makeCredential
    // answers it with kMissingParameter.
    const Value empty = Value::map({});
    const Value& body = request ? *request : empty;
    Answer answer;
    switch (command) {
        case kGetInfo:
            answer = getInfo(state);
            break;
        case kClientPin:
            answer = clientPin(state, body);
            break;
        case kMakeCredential:
            answer = makeCredential(state, body);
            break;
        case kGetAssertion:
            answer = getAssertion(state, body);
            break;
        default:
            answer = refuse(kInvalidCommand);
    }
    if (!answer.afterTouch) {
        sendAnswer(handle, channel, answer);
        return;
    }
    // Sent even if the touch is granted at once, so the client reads the keepalive first and then
    // the answer.
    send(handle, channel, kHidKeepalive, std::string(1, static_cast<char>(kKeepaliveTouchNeeded)));
    // The prepared answer is dropped here, so nothing can complete this request later, not even
    // turning the setting off. It ends with a cancel or when the handle is closed.
    if (state.waitUntilCancelled) {
        handle.waitingChannel = channel;
        ++state.pendingTouches;
        return;
    }
    sendAnswer(handle, channel, answer.afterTouch());
}

void dispatch(Handle& handle, const Handle::Incoming& message) {
    switch (message.command) {
        case kHidInit: {
            if (message.data.size() != 8) {
                sendHidError(handle, message.channel, kHidErrorLength);
                return;
            }
            // On the broadcast channel init hands out a new channel; on another one it confirms
            // the channel in use. The reply goes to the channel the request came from, with the
            // number to use from now on in its payload.
            const uint32_t channel = message.channel == kBroadcast ? handle.state->nextChannel++ : message.channel;
            // The client's 8 bytes are sent back first, so that it can tell its own reply from
            // others on the broadcast channel. With the channel (4) and the 5 bytes below that
            // makes 17.
            std::string payload = message.data + bigEndian(channel, 4);
            payload +=
                std::string{'\x02', '\x01', '\x00', '\x00', static_cast<char>(kCapabilityCbor | kCapabilityNoMsg)};
            send(handle, message.channel, kHidInit, payload);
            return;
        }
        case kHidPing:
            send(handle, message.channel, kHidPing, message.data);
            return;
        case kHidCbor:
            if (message.channel == kBroadcast) {
                sendHidError(handle, message.channel, kHidErrorCommand);
                return;
            }
            answerCbor(handle, message.channel, message.data);
            return;
        default:
            sendHidError(handle, message.channel, kHidErrorCommand);
    }
}

// Does nothing when no request waits, so closeReports can call it for every handle.
void endWait(Handle& handle) {
    if (!handle.waitingChannel) return;
    handle.waitingChannel.reset();
    --handle.state->pendingTouches;
}

// Takes one report of 64 bytes, without the report ID. Initialization reports start a message,
// continuations extend it, and dispatch runs as soon as the announced length is reached. The
// caller holds the State's mutex.
void receive(Handle& handle, const unsigned char* report) {
    const uint32_t channel = readBigEndian(report);
    const uint8_t kind = report[4];
    if (kind & 0x80) {
        const uint8_t command = kind & 0x7f;
        const size_t length = size_t{report[5]} << 8 | report[6];
        // Handled before the busy check, because a cancel arrives on the very channel that is
        // waiting. The status kKeepaliveCancel answers the waiting request; with nothing waiting,
        // the cancel has no effect.
        if (command == kHidCancel) {
            if (handle.waitingChannel == channel) {
                endWait(handle);
                sendAnswer(handle, channel, refuse(kKeepaliveCancel));
            }
            return;  // a cancel is never answered itself
        }
        if (handle.waitingChannel == channel) {
            sendHidError(handle, channel, kHidErrorBusy);
            return;
        }
        if (length > kMaxMessage) {
            sendHidError(handle, channel, kHidErrorLength);
            return;
        }
        // Replaces an unfinished message, so a client that gave up halfway can simply start again.
        // Only the announced length is kept, as the rest of the report is padding.
        handle.incoming =
            Handle::Incoming{channel, command, length,
                             std::string(reinterpret_cast<const char*>(report) + 7, std::min(length, kInitData)), 0};
    } else {
        if (!handle.incoming || handle.incoming->channel != channel) return;  // a stray continuation
        // A gap or a repeat drops the whole message: the missing part could not be recovered, and
        // later continuations then count as strays.
        if (kind != handle.incoming->nextSequence) {
            handle.incoming.reset();
            sendHidError(handle, channel, kHidErrorSequence);
            return;
        }
        ++handle.incoming->nextSequence;
        // Keeps the padding of the last report out: of 100 bytes, 57 came first, so 43 of the next
        // 59 are taken.
        const size_t part = std::min(handle.incoming->length - handle.incoming->data.size(), kContData);
        handle.incoming->data.append(reinterpret_cast<const char*>(report) + 5, part);
    }
    if (handle.incoming->data.size() < handle.incoming->length) return;
    // Taken out and cleared before dispatch, so that a handler that throws leaves no finished
    // message behind for the next report to run into.
    const Handle::Incoming message = std::move(*handle.incoming);
    handle.incoming.reset();
    dispatch(handle, message);
}

// libfido2's HID report functions.

void* openReports(const char* path) {
    std::shared_ptr<State> state;
    {
        std::lock_guard lock(registryMutex());
        auto found = registry().find(path);
        if (found != registry().end()) state = found->second.lock();
    }
    if (!state) return nullptr;
    std::lock_guard lock(state->mutex);
    ++state->openHandles;
    state->changed.notify_all();
    return new Handle{state, {}, {}, {}};
}

void closeReports(void* opened) {
    auto* handle = static_cast<Handle*>(opened);
    {
        std::lock_guard lock(handle->state->mutex);
        endWait(*handle);
        --handle->state->openHandles;
        handle->state->changed.notify_all();
    }
    delete handle;
}

// Returns one report per call, or -1 when none arrives within ms milliseconds. A negative ms waits
// without limit. A buffer shorter than a report gets only its beginning, and the rest is lost.
int readReport(void* opened, unsigned char* buffer, size_t length, int ms) {
    auto* handle = static_cast<Handle*>(opened);
    State& state = *handle->state;
    std::unique_lock lock(state.mutex);
    const auto ready = [&] { return !handle->outbox.empty(); };
    if (ms < 0) {
        state.changed.wait(lock, ready);
    } else if (!state.changed.wait_for(lock, std::chrono::milliseconds(ms), ready)) {
        return -1;
    }
    const Report report = handle->outbox.front();
    handle->outbox.pop_front();
    const size_t count = std::min(length, report.size());
    std::memcpy(buffer, report.data(), count);
    return static_cast<int>(count);
}

// libfido2 writes a report ID (0) before each report.
int writeReport(void* opened, const unsigned char* buffer, size_t length) {
    // 64 bytes of report and the ID in front make 65; other lengths are refused.
    if (length != kReportSize + 1) return -1;
    auto* handle = static_cast<Handle*>(opened);
    std::lock_guard lock(handle->state->mutex);
    // libfido2 is C code, and an exception must not pass through its frames, so a failure in the
    // cryptography becomes a failed write.
    try {
        receive(*handle, buffer + 1);
    } catch (const std::exception&) {
        return -1;
    }
    // The replies are already queued at this point. This wakes readers, and waitForPendingTouch if
    // the message has left a request waiting.
    handle->state->changed.notify_all();
    return static_cast<int>(length);
}

}  // namespace

// The counter makes paths unique within the process: soft-fido2:1, then soft-fido2:2. The path is
// registered last, when State is complete.
SoftFido2::SoftFido2() : m_state(std::make_shared<State>()) {
    static std::atomic<int> keys{0};
    m_path = "soft-fido2:" + std::to_string(++keys);
    std::lock_guard lock(registryMutex());
    registry()[m_path] = m_state;
}

// New opens by this path fail from here on. Handles still open go on working, since they hold
// State themselves.
SoftFido2::~SoftFido2() {
    std::lock_guard lock(registryMutex());
    registry().erase(m_path);
}

// Returns a device that the caller has to close and free, or null. The I/O functions must be set
// before fido_dev_open, which calls openReports with the path and at once exchanges an init
// message through them.
fido_dev_t* SoftFido2::open() const {
    static std::once_flag initialised;
    std::call_once(initialised, [] { fido_init(0); });
    fido_dev_t* device = fido_dev_new();
    const fido_dev_io_t io{openReports, closeReports, readReport, writeReport};
    if (!device || fido_dev_set_io_functions(device, &io) != FIDO_OK ||
        fido_dev_open(device, m_path.c_str()) != FIDO_OK) {
        fido_dev_free(&device);
        return nullptr;
    }
    return device;
}

// Takes effect with the next request. While off, getInfo does not list the extension, new
// credentials are made without it and assertions give no output; credentials made with it work
// again once it is back on.
void SoftFido2::setHmacSecret(bool on) {
    std::lock_guard lock(m_state->mutex);
    m_state->hmacSecret = on;
}

// Looked at when a request that needs a touch arrives, so one that already waits is not affected.
void SoftFido2::setWaitUntilCancelled(bool on) {
    std::lock_guard lock(m_state->mutex);
    m_state->waitUntilCancelled = on;
}

// The order has no effect, as makeCredential follows the request's. With an empty list it answers
// kUnsupportedAlgorithm.
void SoftFido2::setAlgorithms(std::vector<int> algorithms) {
    std::lock_guard lock(m_state->mutex);
    m_state->algorithms = std::move(algorithms);
}

// With this value a test can compute the expected output itself: HMAC-SHA-256 with it as key over
// the 32-byte salt. Empty for an unknown ID.
std::string SoftFido2::credentialRandom(std::string_view credentialId) const {
    std::lock_guard lock(m_state->mutex);
    for (const auto& credential : m_state->credentials) {
        if (credential.id == credentialId) return credential.random;
    }
    return {};
}

int SoftFido2::openHandles() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->openHandles;
}

// True at once if a request already waits, false when the limit passes. Requests only stay pending
// with setWaitUntilCancelled on, so turn that on first, and send the request from another thread
// if its call blocks.
bool SoftFido2::waitForPendingTouch(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_state->mutex);
    return m_state->changed.wait_for(lock, limit, [&] { return m_state->pendingTouches > 0; });
}

// A copy made under the lock, so the caller can go through it while other threads keep sending
// requests.
std::vector<SoftFido2::Request> SoftFido2::requests() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->requests;
}

}  // namespace vorblen::test
