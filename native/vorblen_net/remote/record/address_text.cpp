/*
 * Turns address texts into endpoints or scopes and writes endpoints back as text. Each parse first
 * finds the IP part, through brackets or a colon, then checks its characters, and only then hands
 * it to Asio's numeric parsers, so nothing is looked up by name. The private parsers return
 * nullopt on bad input and parse_socket_address passes that on, while address_scope turns it into
 * a NetError. No state is shared between calls.
 */
#include "vorblen_net/remote/record/address_text.h"

#include <algorithm>
#include <cstdint>

#include "vorblen_net/net_error.h"

namespace vorblen::net {
namespace {

// UTF-8 forms of the White_Space characters.
constexpr std::string_view kSpaces[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Gives the byte length of one space character at the front. 0 means there is none, which ends the
// loop in trim_unicode_space.
size_t leading_space(std::string_view text) {
    for (auto space : kSpaces) {
        if (text.starts_with(space)) return space.size();
    }
    return 0;
}

size_t trailing_space(std::string_view text) {
    for (auto space : kSpaces) {
        if (text.ends_with(space)) return space.size();
    }
    return 0;
}

// An empty text passes, so the address parsers test for that separately.
bool only_chars(std::string_view text, std::string_view allowed) {
    return std::all_of(text.begin(), text.end(), [&](char c) { return allowed.find(c) != std::string_view::npos; });
}

// One or more decimal digits whose value fits `max`.
std::optional<uint32_t> parse_decimal(std::string_view text, uint32_t max) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checking after each digit keeps the value at or below max before the next
        // multiplication, so a long run of digits cannot overflow 64 bits. With max 65535, "65536"
        // reaches 6553, then 65536, and is refused.
        if (value > max) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// The address parsers stop at a NUL byte; the character checks keep one from cutting a text short.
std::optional<asio::ip::address_v4> parse_ipv4(std::string_view text) {
    if (text.empty() || !only_chars(text, "0123456789.")) return std::nullopt;
    asio::error_code error;
    const auto address = asio::ip::make_address_v4(std::string(text), error);
    if (error) return std::nullopt;
    return address;
}

// A zone name would need the system's interface table; only a numeric zone is read.
std::optional<asio::ip::address_v6> parse_ipv6(std::string_view text) {
    std::optional<uint32_t> zone;
    if (const auto percent = text.find('%'); percent != std::string_view::npos) {
        zone = parse_decimal(text.substr(percent + 1), UINT32_MAX);
        if (!zone) return std::nullopt;
        text = text.substr(0, percent);
    }
    if (text.empty() || !only_chars(text, "0123456789abcdefABCDEF:.")) return std::nullopt;
    asio::error_code error;
    auto address = asio::ip::make_address_v6(std::string(text), error);
    if (error) return std::nullopt;
    if (zone) address.scope_id(*zone);
    return address;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    while (const size_t n = leading_space(text)) text.remove_prefix(n);
    while (const size_t n = trailing_space(text)) text.remove_suffix(n);
    return text;
}

std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        // When nothing follows the bracket, substr gives an empty text rather than throwing, and
        // that differs from ":" too.
        if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
        const auto ip = parse_ipv6(text.substr(1, close - 1));
        const auto port = parse_decimal(text.substr(close + 2), UINT16_MAX);
        if (!ip || !port) return std::nullopt;
        return asio::ip::udp::endpoint(*ip, static_cast<uint16_t>(*port));
    }
    // Unbracketed text can only be IPv4: "2400::1:443" splits into "2400::1" and "443", and
    // parse_ipv4 refuses the colons in the first part.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto ip = parse_ipv4(text.substr(0, colon));
    const auto port = parse_decimal(text.substr(colon + 1), UINT16_MAX);
    if (!ip || !port) return std::nullopt;
    return asio::ip::udp::endpoint(*ip, static_cast<uint16_t>(*port));
}

std::string socket_address_text(const asio::ip::udp::endpoint& endpoint) {
    const auto& ip = endpoint.address();
    const std::string port = std::to_string(endpoint.port());
    if (ip.is_v4()) return ip.to_v4().to_string() + ":" + port;
    auto v6 = ip.to_v6();
    // Asio appends "%zone" to the text when the scope id is not zero.
    v6.scope_id(0);
    return "[" + v6.to_string() + "]:" + port;
}

AddressScope address_scope(std::string_view text) {
    text = trim_unicode_space(text);
    while (text.starts_with('[')) text.remove_prefix(1);
    while (text.ends_with(']')) text.remove_suffix(1);
    if (text.find(':') == std::string_view::npos) {
        if (const auto v4 = parse_ipv4(text)) return classify_address(v4->to_bytes());
    } else if (text.find('%') == std::string_view::npos) {
        if (const auto v6 = parse_ipv6(text)) return classify_address(v6->to_bytes());
    }
    throw NetError("remote", "address");
}

}  // namespace vorblen::net
