/*
 * Turns the enumerations into text for messages. Each toString overload passes its own name table
 * to enumText, which joins the type name, a dot and the table entry found at the value's index.
 */
#include "app/bridge/native_types.h"

#include <array>

namespace vorblen {
namespace {

// A value outside the table gives "?" instead of reading past its end: PortMapMethod 2 gives
// "PortMapMethod.natPmp", 4 gives "PortMapMethod.?". A negative value becomes a huge size_t and
// also ends at "?".
template <typename Enum, size_t N>
QString enumText(const char* type, const std::array<const char*, N>& names, Enum value) {
    // Catches a table whose length differs from kEnumCount, but not names in the wrong order.
    static_assert(N == static_cast<size_t>(kEnumCount<Enum>));
    const auto index = static_cast<size_t>(value);
    const char* name = index < N ? names[index] : "?";
    return QString::fromLatin1(type) + QLatin1Char('.') + QString::fromLatin1(name);
}

// Entries are found by position, so each table must follow its enumeration's declaration order.
constexpr std::array<const char*, 4> kHostNoticeKinds = {"paired", "pairingFailed", "chat", "call"};
constexpr std::array<const char*, 3> kRemoteCandidateKinds = {"ipv6Direct", "mappedIpv4", "manual"};
constexpr std::array<const char*, 4> kPortMapMethods = {"direct", "pcp", "natPmp", "upnp"};
constexpr std::array<const char*, 7> kAddressScopes = {"loopback",    "linkLocal", "private", "carrierNat",
                                                       "uniqueLocal", "global",    "other"};

}  // namespace

QString toString(HostNoticeKind value) {
    return enumText("HostNoticeKind", kHostNoticeKinds, value);
}
QString toString(RemoteCandidateKind value) {
    return enumText("RemoteCandidateKind", kRemoteCandidateKinds, value);
}
QString toString(PortMapMethod value) {
    return enumText("PortMapMethod", kPortMapMethods, value);
}
QString toString(AddressScope value) {
    return enumText("AddressScope", kAddressScopes, value);
}

// The unnamed parameter only selects the overload; its value is not read.
QString enumTypeName(HostNoticeKind) {
    return QStringLiteral("HostNoticeKind");
}
QString enumTypeName(RemoteCandidateKind) {
    return QStringLiteral("RemoteCandidateKind");
}
QString enumTypeName(PortMapMethod) {
    return QStringLiteral("PortMapMethod");
}
QString enumTypeName(AddressScope) {
    return QStringLiteral("AddressScope");
}

}  // namespace vorblen
