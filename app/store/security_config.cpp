/*
 * Turns the key vault's configuration into JSON and back, and seals and opens the slots that guard
 * the content key. Reading goes from text to JSON to fields, where bad fields fall back to
 * defaults and incomplete slots are dropped; writing takes the same path in reverse. Slots share
 * one scheme: a key is derived from a secret, the slot's own salt and a label holding the slot's
 * id, and the payload is sealed under that key and label. Password slots take their secret from
 * passwordMaster, which therefore has to run first, while the role index is sealed directly under
 * the content key.
 */
#include "app/store/security_config.h"

#include <QByteArray>
#include <algorithm>
#include <array>

#include <sodium.h>

#include "app/bridge/storage.h"
#include "app/core/hex.h"
#include "app/core/json_value.h"
#include "app/core/secret_store.h"

namespace vorblen {

namespace {

constexpr int kFormatVersion = 1;
// The role byte and the 32-byte payload: 33 bytes in all.
constexpr size_t kPasswordPlainBytes = 1 + kStorageKeyBytes;
constexpr size_t kSlotIdBytes = 8;
constexpr std::array<int, 5> kIdleMinutes = {0, 1, 5, 15, 30};

// Gives nothing both for a value that is no text and for text that does not decode, so callers
// need one check for either.
std::optional<std::string> bytesOf(const SecurityJson& value) {
    const auto text = jsonText(value);
    if (!text) return std::nullopt;
    return decodeSecretText(*text);
}

std::string base64Of(const std::string& bytes) {
    return encodeSecretText(bytes).toStdString();
}

// An absent id is written as null and not left out, so the three role keys are always present in
// the index.
SecurityJson optionalId(const std::optional<QString>& id) {
    return id ? SecurityJson(utf8(*id)) : SecurityJson(nullptr);
}

}  // namespace

// The first pair with the key wins. A missing parameter and one stored as empty text look the same
// to the caller.
QString KeySlot::param(const QString& key) const {
    for (const auto& [name, value] : params) {
        if (name == key) return value;
    }
    return {};
}

std::optional<KeySlot> KeySlot::fromJson(const SecurityJson& value) {
    if (!value.is_object()) return std::nullopt;
    const auto id = jsonText(jsonMember(value, "id"));
    const auto kind = jsonText(jsonMember(value, "kind"));
    const auto salt = bytesOf(jsonMember(value, "salt"));
    const auto wrapped = bytesOf(jsonMember(value, "wrapped"));
    // Without these four a slot could not be found, told apart or opened, so it is dropped. The
    // name, the time and the parameters have usable defaults and do not cost the user the slot.
    if (!id || !kind || !salt || !wrapped) return std::nullopt;
    KeySlot slot;
    slot.id = *id;
    slot.kind = *kind;
    slot.name = jsonText(jsonMember(value, "name")).value_or(QString());
    const auto created = jsonText(jsonMember(value, "created"));
    QDateTime time = created ? QDateTime::fromString(*created, Qt::ISODateWithMs) : QDateTime();
    // A missing or unreadable time becomes the epoch, so "created" always holds a valid time and
    // toJson can write it.
    slot.created = time.isValid() ? time : QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    slot.salt = *salt;
    slot.wrapped = *wrapped;
    const SecurityJson& params = jsonMember(value, "params");
    if (params.is_object()) {
        for (const auto& [key, item] : params.items()) {
            // Parameters that are not text are skipped one by one; the slot and its other
            // parameters stay.
            if (item.is_string()) slot.params.emplace_back(QString::fromStdString(key), *jsonText(item));
        }
    }
    return slot;
}

SecurityJson KeySlot::toJson() const {
    SecurityJson paramsJson = SecurityJson::object();
    for (const auto& [key, value] : params) paramsJson[utf8(key)] = utf8(value);
    return SecurityJson{{"id", utf8(id)},         {"kind", utf8(kind)},
                        {"name", utf8(name)},     {"created", utf8(created.toUTC().toString(Qt::ISODateWithMs))},
                        {"salt", base64Of(salt)}, {"wrapped", base64Of(wrapped)},
                        {"params", paramsJson}};
}

PasswordRoles PasswordRoles::fromJson(const SecurityJson& value) {
    if (!value.is_object()) return {};
    return {jsonText(jsonMember(value, "real")), jsonText(jsonMember(value, "decoy")),
            jsonText(jsonMember(value, "destroy"))};
}

SecurityJson PasswordRoles::toJson() const {
    return SecurityJson{{"real", optionalId(real)}, {"decoy", optionalId(decoy)}, {"destroy", optionalId(destroy)}};
}

bool PasswordRoles::holds(const QString& id) const {
    // An absent role equals no id, not even an empty one, so unset roles never match.
    return real == id || decoy == id || destroy == id;
}

std::vector<KeySlot> SecurityConfig::passwordSlots() const {
    std::vector<KeySlot> found;
    std::copy_if(keySlots.begin(), keySlots.end(), std::back_inserter(found),
                 [](const KeySlot& s) { return s.isPassword(); });
    return found;
}

std::vector<KeySlot> SecurityConfig::otherSlots() const {
    std::vector<KeySlot> found;
    std::copy_if(keySlots.begin(), keySlots.end(), std::back_inserter(found),
                 [](const KeySlot& s) { return !s.isPassword(); });
    return found;
}

// Both parts are needed: without the salt the master can't be derived, and without a password slot
// there is nothing for it to open.
bool SecurityConfig::hasPassword() const {
    return passwordSalt.has_value() &&
           std::any_of(keySlots.begin(), keySlots.end(), [](const KeySlot& s) { return s.isPassword(); });
}

// All password slots together count as one key. With a salt, four password slots and two others,
// the result is 2 + 1 = 3.
int SecurityConfig::keyCount() const {
    return static_cast<int>(otherSlots().size()) + (hasPassword() ? 1 : 0);
}

bool SecurityConfig::firewall() const {
    return level >= 2 && !blockedApps.empty();
}

// The pointer leads into keySlots: it ends with this configuration and with any change that moves
// or removes the slots. Null when no slot has the id.
const KeySlot* SecurityConfig::slot(const QString& id) const {
    for (const KeySlot& s : keySlots) {
        if (s.id == id) return &s;
    }
    return nullptr;
}

bool SecurityConfig::isIdleMinutes(int minutes) {
    return std::find(kIdleMinutes.begin(), kIdleMinutes.end(), minutes) != kIdleMinutes.end();
}

std::optional<SecurityConfig> SecurityConfig::fromJson(const SecurityJson& value) {
    if (!value.is_object()) return std::nullopt;
    SecurityConfig config;
    config.revision = jsonInteger(jsonMember(value, "revision")).value_or(0);
    const auto level = jsonInteger(jsonMember(value, "level"));
    // Only 1 and 2 are taken over; 3, -1 or a text all give level 0.
    config.level = level && (*level == 1 || *level == 2) ? static_cast<int>(*level) : 0;
    const SecurityJson& apps = jsonMember(value, "blockedApps");
    if (apps.is_array()) {
        for (const SecurityJson& item : apps) {
            const auto app = jsonText(item);
            if (app && !app->isEmpty()) config.blockedApps.push_back(*app);
        }
    }
    config.lockEnabled = jsonMember(value, "lockEnabled").is_boolean() && jsonMember(value, "lockEnabled").get<bool>();
    const auto idle = jsonInteger(jsonMember(value, "idleMinutes"));
    // The range is checked on the 64-bit value before it is narrowed. Otherwise 4294967301, which
    // is 2^32 + 5, could turn into 5 and pass as an allowed time.
    config.idleMinutes =
        idle && *idle >= 0 && *idle <= 30 && isIdleMinutes(static_cast<int>(*idle)) ? static_cast<int>(*idle) : 0;
    const SecurityJson& keySlots = jsonMember(value, "slots");
    if (keySlots.is_array()) {
        for (const SecurityJson& item : keySlots) {
            // A slot that can't be read is left out without failing the configuration, so the
            // remaining ways to unlock still work.
            if (auto slot = KeySlot::fromJson(item)) config.keySlots.push_back(std::move(*slot));
        }
    }
    // A salt that does not decode is treated as absent, and hasPassword then answers false even if
    // password slots were read.
    config.passwordSalt = bytesOf(jsonMember(value, "passwordSalt"));
    const auto iterations = jsonInteger(jsonMember(value, "passwordIterations"));
    // A missing count or one below 1 gives the default of 600000, and 5000000 is cut to 4000000.
    // The cut is made in 64 bits, so the cast to int can't overflow.
    config.passwordIterations = iterations && *iterations >= 1
                                    ? static_cast<int>(std::min<int64_t>(*iterations, kMaxPasswordIterations))
                                    : kDefaultPasswordIterations;
    config.passwordIndex = bytesOf(jsonMember(value, "passwordIndex"));
    return config;
}

SecurityJson SecurityConfig::toJson() const {
    SecurityJson apps = SecurityJson::array();
    for (const QString& app : blockedApps) apps.push_back(utf8(app));
    SecurityJson slotsJson = SecurityJson::array();
    for (const KeySlot& slot : keySlots) slotsJson.push_back(slot.toJson());
    SecurityJson json{{"version", kFormatVersion}, {"revision", revision},       {"level", level},
                      {"blockedApps", apps},       {"lockEnabled", lockEnabled}, {"idleMinutes", idleMinutes},
                      {"slots", slotsJson}};
    // The salt and the index are left out when absent, not written as null or empty text; empty
    // text could be taken for a value that is present.
    if (passwordSalt) json["passwordSalt"] = base64Of(*passwordSalt);
    json["passwordIterations"] = passwordIterations;
    if (passwordIndex) json["passwordIndex"] = base64Of(*passwordIndex);
    return json;
}

std::string SecurityConfig::toText() const {
    return toJson().dump();
}

std::optional<SecurityConfig> SecurityConfig::fromText(const std::string& text) {
    // With exceptions turned off the parser marks bad text as discarded, which is tested next.
    // Valid JSON that is not an object is turned away by fromJson.
    const SecurityJson json = SecurityJson::parse(text, nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    return fromJson(json);
}

// The prefix keeps password slots and method slots apart even for equal ids. The label goes into
// both the derivation and the seal, so changing it or a slot's id makes existing slots impossible
// to open.
QString passwordLabel(const QString& slotId) {
    return QStringLiteral("pw/") + slotId;
}

QString slotLabel(const QString& slotId) {
    return QStringLiteral("slot/") + slotId;
}

std::string randomBytes(size_t count) {
    std::string bytes(count, '\0');
    randombytes_buf(bytes.data(), bytes.size());
    return bytes;
}

QString newSlotId() {
    return hexOf(randomBytes(kSlotIdBytes));
}

bool sameKey(const std::string& a, const std::string& b) {
    // The sizes are compared first because sodium_memcmp reads the same number of bytes from both
    // sides. A difference in length is therefore answered at once.
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipeKey(std::string& key) {
    // The bytes are overwritten before clear, which only sets the length to zero and would leave
    // them in the buffer. sodium_memzero is used because a plain memset may be optimised away.
    sodium_memzero(key.data(), key.size());
    key.clear();
}

// The parameters are taken by value so that they live in the coroutine while it waits for the
// worker pool, whatever the caller does with its own strings.
QCoro::Task<std::string> passwordMaster(QString password, std::string salt, int iterations) {
    const std::string utf8Password = password.toStdString();
    // At least one iteration is passed on. Without the lower bound, -1 would become 4294967295
    // when cast to unsigned.
    auto deriving = passwordKey(
        {.password = utf8Password, .salt = salt, .iterations = static_cast<uint32_t>(std::max(iterations, 1))});
    co_return co_await std::move(deriving);
}

// The payload must be 32 bytes long: its length is not checked here, but openPasswordSlot accepts
// no other. Each call draws a new salt, so the same master gives a different slot key every time.
KeySlot makePasswordSlot(const QString& id, const std::string& master, PasswordRole role, const std::string& payload) {
    KeySlot slot;
    slot.id = id;
    slot.kind = slot_kind::kPassword;
    slot.created = QDateTime::currentDateTime();
    slot.salt = randomBytes(kSlotSaltBytes);
    const std::string label = utf8(passwordLabel(id));
    std::string slotKey = deriveKey({.secret = master, .salt = slot.salt, .label = label});
    // The role sits inside the sealed text, so it can't be read from the stored slot without the
    // master. For the real password the plaintext is the byte 1 followed by the payload.
    std::string plain = std::string(1, static_cast<char>(role)) + payload;
    slot.wrapped = sealFile({.key = slotKey, .label = label, .plain = plain});
    wipeKey(plain);
    wipeKey(slotKey);
    return slot;
}

// The random master is wiped and not handed out, so no one keeps a key to the slot. Its plaintext
// has the same 33 bytes as that of a real slot, so the sealed size gives no hint.
KeySlot makeDummyPasswordSlot(const QString& id) {
    std::string master = randomBytes(kStorageKeyBytes);
    KeySlot slot = makePasswordSlot(id, master, PasswordRole::dummy, randomBytes(kStorageKeyBytes));
    wipeKey(master);
    return slot;
}

std::optional<std::string> openPasswordSlot(const KeySlot& slot, const std::string& master) {
    const std::string label = utf8(passwordLabel(slot.id));
    try {
        std::string slotKey = deriveKey({.secret = master, .salt = slot.salt, .label = label});
        std::string plain = openFile({.key = slotKey, .label = label, .sealed = slot.wrapped});
        wipeKey(slotKey);
        // Once this has passed, callers can read byte 0 as the role and the 32 bytes after it as
        // the payload without checking the length again.
        if (plain.size() != kPasswordPlainBytes) {
            wipeKey(plain);
            return std::nullopt;
        }
        return plain;
    } catch (const std::exception&) {
        return std::nullopt;  // another password, or a damaged slot
    }
}

// Kind, name and parameters are stored beside the sealed key and not in it, because they are
// needed before the secret is at hand. The plaintext is the content key alone, without a role
// byte.
KeySlot makeMethodSlot(const QString& id, const QString& kind, const QString& name, const std::string& secret,
                       const std::string& contentKey, std::vector<std::pair<QString, QString>> params) {
    KeySlot slot;
    slot.id = id;
    slot.kind = kind;
    slot.name = name;
    slot.created = QDateTime::currentDateTime();
    slot.salt = randomBytes(kSlotSaltBytes);
    slot.params = std::move(params);
    const std::string label = utf8(slotLabel(id));
    std::string slotKey = deriveKey({.secret = secret, .salt = slot.salt, .label = label});
    slot.wrapped = sealFile({.key = slotKey, .label = label, .plain = contentKey});
    wipeKey(slotKey);
    return slot;
}

// A failure to derive or open is answered with nothing and not thrown, so a caller can go on to
// another slot. The secret must be the one makeMethodSlot was given, and the slot's id must be
// unchanged.
std::optional<std::string> openMethodSlot(const KeySlot& slot, const std::string& secret) {
    const std::string label = utf8(slotLabel(slot.id));
    try {
        std::string slotKey = deriveKey({.secret = secret, .salt = slot.salt, .label = label});
        std::string key = openFile({.key = slotKey, .label = label, .sealed = slot.wrapped});
        wipeKey(slotKey);
        return key;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string sealRoles(const PasswordRoles& roles, const std::string& contentKey) {
    const std::string text = roles.toJson().dump();
    return sealFile({.key = contentKey, .label = utf8(security_label::kPasswordIndex), .plain = text});
}

// No index, one sealed under another key and one whose content is no JSON all give the empty
// roles, so a caller can't tell them apart by the result.
PasswordRoles openRoles(const std::optional<std::string>& index, const std::string& contentKey) {
    if (!index) return {};
    try {
        const std::string text =
            openFile({.key = contentKey, .label = utf8(security_label::kPasswordIndex), .sealed = *index});
        const SecurityJson json = SecurityJson::parse(text, nullptr, false);
        return json.is_discarded() ? PasswordRoles{} : PasswordRoles::fromJson(json);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace vorblen
