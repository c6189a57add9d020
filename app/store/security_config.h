// The key vault's stored state: privacy level, lock switch and idle time, the unlock slots that
// each hold a wrapped copy of the content key, and the password's parameters; with its JSON forms
// and the wrapping of the content key in each kind of slot.
//
// Reading is lenient, field by field: a field of the wrong type or value takes its default, a slot
// that lacks what it needs is dropped and the others survive. Writing gives the keys in their fixed
// order, bytes as padded base64 and "created" in UTC. Values are plain copies; change one by
// copying it and setting fields.
//
// Wrapping seals through the native library (NativeLib must be initialised; its errors pass on,
// except where a function answers nothing for "does not open"). Main thread only.
#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorblen {

using SecurityJson = nlohmann::ordered_json;

namespace slot_kind {
inline const QString kPassword = QStringLiteral("password");
inline const QString kHello = QStringLiteral("hello");
inline const QString kFido = QStringLiteral("fido");
inline const QString kSystem = QStringLiteral("system");
inline const QString kPhone = QStringLiteral("phone");
}  // namespace slot_kind

// The first byte of a password slot's plaintext: which password it is.
enum class PasswordRole : uint8_t { dummy = 0, real = 1, decoy = 2, destroy = 3 };

inline constexpr int kDefaultPasswordIterations = 600000;
inline constexpr int kMaxPasswordIterations = 4000000;
inline constexpr size_t kStorageKeyBytes = 32;
inline constexpr size_t kSlotSaltBytes = 32;

struct KeySlot {
    QString id;    // 16 lower-case hex digits, unique in its configuration
    QString kind;  // one of slot_kind
    QString name;  // empty for password slots
    QDateTime created;
    std::string salt;
    std::string wrapped;
    // What the unlock method needs again, in stored order.
    std::vector<std::pair<QString, QString>> params;

    bool isPassword() const { return kind == slot_kind::kPassword; }
    // The parameter's value, empty when missing.
    QString param(const QString& key) const;

    // Nothing unless an object with text "id", "kind", "salt" and "wrapped" whose base64 decodes.
    static std::optional<KeySlot> fromJson(const SecurityJson& value);
    SecurityJson toJson() const;

    bool operator==(const KeySlot&) const = default;
};

// Which password slot plays which role; all three absent is the empty value.
struct PasswordRoles {
    std::optional<QString> real;
    std::optional<QString> decoy;
    std::optional<QString> destroy;

    // Anything that is not an object reads as the empty value.
    static PasswordRoles fromJson(const SecurityJson& value);
    SecurityJson toJson() const;
    // Whether the id names any of the three.
    bool holds(const QString& id) const;

    bool operator==(const PasswordRoles&) const = default;
};

struct SecurityConfig {
    int64_t revision = 0;  // raised on every save; decides between the two stored copies
    int level = 0;         // privacy level 0..2
    std::vector<QString> blockedApps;
    bool lockEnabled = false;
    int idleMinutes = 0;  // 0, 1, 5, 15 or 30; 0 is never
    // Named apart from Qt's "slots" keyword; the JSON key is "slots".
    std::vector<KeySlot> keySlots;
    std::optional<std::string> passwordSalt;  // present only while a password is set
    int passwordIterations = kDefaultPasswordIterations;
    std::optional<std::string> passwordIndex;  // the sealed role index

    std::vector<KeySlot> passwordSlots() const;
    std::vector<KeySlot> otherSlots() const;
    bool hasPassword() const;
    int keyCount() const;
    bool firewall() const;
    const KeySlot* slot(const QString& id) const;

    // Nothing for a value that is not an object.
    static std::optional<SecurityConfig> fromJson(const SecurityJson& value);
    SecurityJson toJson() const;
    // The compact UTF-8 text of toJson.
    std::string toText() const;
    // Parses and reads leniently; nothing when the text is no JSON object.
    static std::optional<SecurityConfig> fromText(const std::string& text);

    static bool isIdleMinutes(int minutes);

    bool operator==(const SecurityConfig&) const = default;
};

// Sealing and derivation contexts.
namespace security_label {
inline const QString kConfig = QStringLiteral("security");
inline const QString kPasswordIndex = QStringLiteral("password-index");
}  // namespace security_label
QString passwordLabel(const QString& slotId);  // "pw/" + id
QString slotLabel(const QString& slotId);      // "slot/" + id

// Random bytes from the system's source.
std::string randomBytes(size_t count);
// 8 random bytes as 16 lower-case hex digits.
QString newSlotId();

// Compares every byte, in time that does not depend on where they differ.
bool sameKey(const std::string& a, const std::string& b);
// Overwrites the bytes before they go.
void wipeKey(std::string& key);

// The password master: PBKDF2 over the password on the native library's worker pool.
QCoro::Task<std::string> passwordMaster(QString password, std::string salt, int iterations);

// A password slot: one role byte and a 32-byte payload, sealed under a key derived from the master.
KeySlot makePasswordSlot(const QString& id, const std::string& master, PasswordRole role, const std::string& payload);
// A dummy: a random master and a random payload, so it looks like any other password slot.
KeySlot makeDummyPasswordSlot(const QString& id);
// The 33-byte plaintext, or nothing when the slot does not open under the master.
std::optional<std::string> openPasswordSlot(const KeySlot& slot, const std::string& master);

// A slot of an unlock method: the content key sealed under a key derived from the method's secret.
KeySlot makeMethodSlot(const QString& id, const QString& kind, const QString& name, const std::string& secret,
                       const std::string& contentKey, std::vector<std::pair<QString, QString>> params);
// The content key, or nothing when the slot does not open with the secret.
std::optional<std::string> openMethodSlot(const KeySlot& slot, const std::string& secret);

// The role index sealed under the content key.
std::string sealRoles(const PasswordRoles& roles, const std::string& contentKey);
// The empty value when there is no index or it does not open under the key.
PasswordRoles openRoles(const std::optional<std::string>& index, const std::string& contentKey);

}  // namespace vorblen
