/*
 * Converts a paired device to its devices.json entry and back, and finds a free engine slot for a
 * new one. fromJson checks key, name, time and slot before it builds anything, so a malformed
 * entry gives none, not a half-filled device. It shares its slot limits with freeDeviceSlot.
 */
#include "app/host/lan/paired_device.h"

#include "app/core/hex.h"

namespace vorblen {

namespace {

constexpr qsizetype kKeyDigits = 64;
constexpr int kFirstDeviceSlot = 1;
constexpr int kLastDeviceSlot = 5;

// Upper-case digits are refused: keys are compared as lower-case text, so "AB" and "ab" would
// otherwise count as two keys.
bool isLowerHexKey(const QString& text) {
    if (text.size() != kKeyDigits) return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f'))) return false;
    }
    return true;
}

}  // namespace

QString PairedDevice::keyHex() const {
    return hexOf(key);
}

Json PairedDevice::toJson() const {
    return Json{{"key", utf8(keyHex())},
                {"name", utf8(name)},
                {"paired_at", utf8(pairedAt.toUTC().toString(Qt::ISODateWithMs))},
                {"slot", slot}};
}

std::optional<PairedDevice> PairedDevice::fromJson(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto key = jsonText(jsonMember(value, "key"));
    const auto name = jsonText(jsonMember(value, "name"));
    const auto pairedAt = jsonText(jsonMember(value, "paired_at"));
    const auto slot = jsonIntegerIn(jsonMember(value, "slot"), kFirstDeviceSlot, kLastDeviceSlot);
    if (!key || !isLowerHexKey(*key) || !name || !pairedAt || !slot) return std::nullopt;
    // A text without a zone is read as local time; toJson later writes that moment in UTC.
    const QDateTime time = QDateTime::fromString(*pairedAt, Qt::ISODateWithMs);
    if (!time.isValid()) return std::nullopt;
    return PairedDevice{bytesOfHex(*key), *name, time, static_cast<int>(*slot)};
}

// With slots 1, 2 and 4 held, the result is 3.
std::optional<int> freeDeviceSlot(const std::vector<PairedDevice>& devices) {
    for (int slot = kFirstDeviceSlot; slot <= kLastDeviceSlot; ++slot) {
        bool taken = false;
        for (const PairedDevice& device : devices) taken = taken || device.slot == slot;
        if (!taken) return slot;
    }
    return std::nullopt;
}

}  // namespace vorblen
