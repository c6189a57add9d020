// The pairing record of a device and the state of its link to the host: which host (address and
// key), how the link stands and why it last failed. Immutable values; any thread.
#pragma once

#include <QString>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/core/chat_time.h"

namespace vorblen {

inline constexpr int kDefaultHostPort = 18251;

// In this order: the route screen relies on connecting and connected being third and fourth.
enum class LinkStatus { unpaired, idle, connecting, connected };

// In this order; the screens give each its text.
enum class LinkProblem {
    unreachable,
    rejected,
    wrongCode,
    pairingClosed,
    full,
    badAddress,
    notRunning,
    imageUnavailable,
    imageBusy,
    imageFailed,
    modelSwitchNotAllowed,
    modelSwitchBusy,
    modelSwitchFailed,
    failed,
};

// The pairing ("pairing.json"): keys address, host_key, device_name, paired_at.
struct HostLink {
    QString address;  // as normalizeHostAddress gives it
    QString hostKey;  // 64 lower-case hexadecimal digits
    QString deviceName;
    ChatTime pairedAt;

    nlohmann::ordered_json toJson() const;
    // None unless address, host_key and device_name are texts, host_key is 64 lower-case hex
    // digits and paired_at parses.
    static std::optional<HostLink> fromJson(const nlohmann::ordered_json& value);
    HostLink withAddress(QString newAddress) const;
    bool operator==(const HostLink&) const = default;
};

// The canonical "a.b.c.d:port" or "[v6]:port" form (port 18251 when none is given), or none for
// anything else: host names, IPv6 without brackets, parts above 255, ports outside 1..65535.
// IPv4 parts keep their leading zeros; the port does not.
std::optional<QString> normalizeHostAddress(const QString& text);

}  // namespace vorblen
