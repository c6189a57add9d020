/*
 * Builds the record of why a connection ended, through a few factories. A factory composes the
 * sentence for people from the numeric code and the reason phrase, and notes whether the peer
 * closed it. The code holds no state, but the order inside a factory matters: the text has to be
 * composed before the phrase is moved into the record.
 */
#include "vorblen_net/quic/close_reason.h"

#include <cstdio>
#include <utility>

#include <gnutls/gnutls.h>

namespace vorblen::net::quic {
namespace {

constexpr uint64_t kCryptoErrorBase = 0x100;

// An empty phrase adds nothing, so no text ends in a dangling colon.
std::string with_reason(std::string text, const std::string& reason) {
    if (!reason.empty()) text += ": " + reason;
    return text;
}

// GnuTLS has no name for an alert it does not know; the text then has the number alone.
std::string alert_text(uint8_t alert) {
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    return "TLS alert " + std::to_string(alert) + (name ? std::string(" (") + name + ")" : std::string());
}

}  // namespace

// The low byte is the alert: 0x178 gives 0x78, which is 120, while 0x0ff and 0x200 lie outside the
// range and give nullopt.
std::optional<uint8_t> tls_alert_of(uint64_t transport_code) {
    if (transport_code < kCryptoErrorBase || transport_code > kCryptoErrorBase + 0xff) return std::nullopt;
    return static_cast<uint8_t>(transport_code - kCryptoErrorBase);
}

CloseReason CloseReason::local_application(uint64_t code, std::string reason) {
    std::string description = with_reason("closed with code " + std::to_string(code), reason);
    return {CloseKind::Application, false, code, std::move(reason), std::move(description)};
}

CloseReason CloseReason::peer_application(uint64_t code, std::string reason) {
    std::string description = with_reason("closed by peer with code " + std::to_string(code), reason);
    return {CloseKind::Application, true, code, std::move(reason), std::move(description)};
}

CloseReason CloseReason::peer_transport(uint64_t code, std::string reason) {
    std::string description;
    if (const auto alert = tls_alert_of(code)) {
        description = with_reason("handshake failed: the peer sent " + alert_text(*alert), reason);
    } else if (code == 0) {
        description = with_reason("closed by peer", reason);
    } else {
        // Room for the longest case: "0x", sixteen digits and the final zero make 19 bytes.
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(code));
        description = with_reason(std::string("closed by peer with transport error ") + hex, reason);
    }
    return {CloseKind::Transport, true, code, std::move(reason), std::move(description)};
}

CloseReason CloseReason::local_transport(uint64_t code, std::string description) {
    return {CloseKind::Transport, false, code, {}, std::move(description)};
}

// Any kind but HandshakeTimeout gets the idle text, so pass one of the two timeout kinds.
CloseReason CloseReason::timeout(CloseKind kind) {
    std::string description =
        kind == CloseKind::HandshakeTimeout ? "handshake timed out" : "timed out: no packets within the idle timeout";
    return {kind, false, 0, {}, std::move(description)};
}

CloseReason CloseReason::stateless_reset() {
    return {CloseKind::StatelessReset, true, 0, {}, "reset by peer: it no longer knows the connection"};
}

}  // namespace vorblen::net::quic
