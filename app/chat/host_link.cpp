/*
 * Reads and writes the stored pairing and brings a typed host address into one fixed text form. A
 * pairing is accepted whole or not at all. An address is matched against a bracketed and a dotted
 * pattern and rebuilt from the captured parts. HostLink takes its address text as given, so
 * normalizing is up to whoever sets it.
 */
#include "app/chat/host_link.h"

#include <QRegularExpression>

#include "app/core/json_value.h"

namespace vorblen {

namespace {

// The given port, or the default; none outside 1..65535.
std::optional<int> portOf(const QString& digits) {
    // A pattern group that did not take part is captured as an empty text, which selects the
    // default. Both patterns allow at most five digits, so toInt cannot overflow: "99999" is
    // refused by the range test and "0080" gives 80.
    if (digits.isEmpty()) return kDefaultHostPort;
    const int port = digits.toInt();
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
}

}  // namespace

Json HostLink::toJson() const {
    // The JSON type keeps members in insertion order, so this order decides the written text.
    return {{"address", utf8(address)},
            {"host_key", utf8(hostKey)},
            {"device_name", utf8(deviceName)},
            {"paired_at", utf8(pairedAt.text())}};
}

std::optional<HostLink> HostLink::fromJson(const Json& value) {
    static const QRegularExpression keyPattern(QStringLiteral("^[0-9a-f]{64}$"));
    const auto address = jsonText(jsonMember(value, "address"));
    const auto hostKey = jsonText(jsonMember(value, "host_key"));
    const auto deviceName = jsonText(jsonMember(value, "device_name"));
    const auto pairedText = jsonText(jsonMember(value, "paired_at"));
    // The key is matched last, after the test that it exists, since the match dereferences it.
    if (!address || !hostKey || !deviceName || !pairedText || !keyPattern.match(*hostKey).hasMatch()) {
        return std::nullopt;
    }
    const auto pairedAt = ChatTime::parse(*pairedText);
    if (!pairedAt) return std::nullopt;
    return HostLink{*address, *hostKey, *deviceName, *pairedAt};
}

HostLink HostLink::withAddress(QString newAddress) const {
    HostLink copy = *this;
    copy.address = std::move(newAddress);
    return copy;
}

std::optional<QString> normalizeHostAddress(const QString& text) {
    // The brackets set the port's colon apart from those inside the address. Group 1 is the
    // address without brackets, group 2 the port's digits without the colon.
    static const QRegularExpression bracketed(QStringLiteral(R"(^\[([0-9a-fA-F:.]+)\](?::(\d{1,5}))?$)"));
    static const QRegularExpression dotted(
        QStringLiteral(R"(^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})(?::(\d{1,5}))?$)"));
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    if (const auto match = bracketed.match(trimmed); match.hasMatch()) {
        const auto port = portOf(match.captured(2));
        if (!port) return std::nullopt;
        // The first arg cannot bring in a new placeholder, as the pattern admits no percent sign.
        return QStringLiteral("[%1]:%2").arg(match.captured(1)).arg(*port);
    }
    if (const auto match = dotted.match(trimmed); match.hasMatch()) {
        QStringList parts;
        for (int i = 1; i <= 4; ++i) {
            // The pattern admits three digits, so up to 999; the number is used just for this
            // test. The captured text is what gets joined, which keeps "001" as it is.
            if (match.captured(i).toInt() > 255) return std::nullopt;
            parts.push_back(match.captured(i));
        }
        const auto port = portOf(match.captured(5));
        if (!port) return std::nullopt;
        return parts.join(u'.') + QStringLiteral(":%1").arg(*port);
    }
    return std::nullopt;
}

}  // namespace vorblen
