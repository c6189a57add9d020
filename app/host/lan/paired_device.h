// A device paired with this host: its public key, the name it gave, when it paired and the engine
// slot (1 to 5) its chats run on. One entry of devices.json. Keys are compared everywhere by
// their lower-case hex text. A value; any thread.
#pragma once

#include <QDateTime>
#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json_value.h"

namespace vorblen {

struct PairedDevice {
    std::string key;  // 32 bytes
    QString name;
    QDateTime pairedAt;
    int slot = 1;

    QString keyHex() const;

    // {"key": 64 lower-case hex digits, "name", "paired_at": ISO-8601 in UTC, "slot"}.
    Json toJson() const;
    // None unless "key" is 64 lower-case hex digits, "name" a text, "paired_at" a text that
    // parses as a date and time, and "slot" an integer from 1 to 5.
    static std::optional<PairedDevice> fromJson(const Json& value);

    bool operator==(const PairedDevice&) const = default;
};

// The lowest of the slots 1 to 5 that none of the devices holds; none when all are taken.
std::optional<int> freeDeviceSlot(const std::vector<PairedDevice>& devices);

// The open pairing window: the code as shown and when the window closes.
struct PairingSession {
    QString code;
    QDateTime expiresAt;
    bool operator==(const PairingSession&) const = default;
};

}  // namespace vorblen
