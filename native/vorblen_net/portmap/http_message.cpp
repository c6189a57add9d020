/*
 * Parses the http URLs and HTTP/1.x responses needed to talk to a gateway, without doing any I/O.
 * parse_http_response is meant to be called again with a longer buffer after each read, and starts
 * from the beginning each time. It takes the head apart first, then ends the body by chunks, by
 * Content-Length or by the close of the connection, in that order of preference. Numbers in both
 * parsers go through parse_number, which accepts no leftovers.
 */
#include "vorblen_net/portmap/http_message.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace vorblen::net {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values, which a plain char above 0x7f may have,
               // hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

template <typename T>
std::optional<T> parse_number(std::string_view text, int base = 10) {
    T value{};
    if (text.empty()) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text must be consumed and fit the type: "80x" fails for any T, and 70000 fails for
    // uint16_t.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Chunks from `body` until the last one; nullopt while more must arrive, malformed on nonsense.
HttpParse dechunk(std::string_view body, std::string& out) {
    // Each call decodes the body from its first chunk again, so output from an earlier call must
    // go.
    out.clear();
    for (;;) {
        const size_t line_end = body.find("\r\n");
        if (line_end == std::string_view::npos) return HttpParse::incomplete;
        std::string_view size_text = body.substr(0, line_end);
        size_text = trim(size_text.substr(0, size_text.find(';')));  // chunk extensions are ignored
        // Eight hex digits give at most 0xFFFFFFFF, which keeps the additions of 2 below from
        // wrapping a 64-bit size_t.
        if (size_text.size() > 8) return HttpParse::malformed;
        const auto size = parse_number<size_t>(size_text, 16);
        if (!size) return HttpParse::malformed;
        body.remove_prefix(line_end + 2);
        if (*size == 0) {
            // Trailer lines, then an empty line.
            for (;;) {
                const size_t end = body.find("\r\n");
                if (end == std::string_view::npos) return HttpParse::incomplete;
                if (end == 0) return HttpParse::complete;
                body.remove_prefix(end + 2);
            }
        }
        // The data and its closing CRLF must both be there: for "5\r\nhello\r\n0\r\n\r\n" the
        // first chunk needs 7 bytes after its size line, then the zero chunk and the empty line
        // complete the body.
        if (body.size() < *size + 2) return HttpParse::incomplete;
        if (body.substr(*size, 2) != "\r\n") return HttpParse::malformed;
        out.append(body.substr(0, *size));
        body.remove_prefix(*size + 2);
    }
}

}  // namespace

std::string HttpUrl::host_header() const {
    std::string text = host.to_string();
    if (port != 80) text += ":" + std::to_string(port);
    return text;
}

std::optional<HttpUrl> parse_http_url(std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    if (url.size() < kScheme.size() || !iequals(url.substr(0, kScheme.size()), kScheme)) return std::nullopt;
    url.remove_prefix(kScheme.size());
    // Without a slash find gives npos, and min makes the whole rest the authority, with an empty
    // path that leaves parsed.path at its default.
    const size_t authority_end = std::min(url.find('/'), url.size());
    std::string_view authority = url.substr(0, authority_end);
    std::string_view path = url.substr(authority_end);

    HttpUrl parsed;
    const size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
        const auto port = parse_number<uint16_t>(authority.substr(colon + 1));
        // The length limit also rejects padded numbers such as "000080", whose value would fit.
        if (!port || *port == 0 || authority.size() - colon - 1 > 5) return std::nullopt;
        parsed.port = *port;
        authority = authority.substr(0, colon);
    }
    std::error_code error;
    // Only a literal IPv4 address passes; a host name makes the URL invalid, so no lookup is ever
    // needed.
    parsed.host = asio::ip::make_address_v4(std::string(authority), error);
    if (error) return std::nullopt;
    // The path goes into a request line: nothing that could end or split it.
    if (!std::all_of(path.begin(), path.end(), [](char c) { return c > 0x20 && c < 0x7f; })) return std::nullopt;
    if (!path.empty()) parsed.path = std::string(path);
    return parsed;
}

// `raw` must hold everything received so far, and at_eof says that no more will come. What is
// still incomplete then becomes malformed, so a truncated response is not mistaken for a whole
// one. `out` is usable only after complete, as other results may leave it partly filled.
HttpParse parse_http_response(std::string_view raw, bool at_eof, HttpResponse& out) {
    const size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return at_eof ? HttpParse::malformed : HttpParse::incomplete;
    std::string_view head = raw.substr(0, head_end);
    const std::string_view body = raw.substr(head_end + 4);

    const size_t status_end = std::min(head.find("\r\n"), head.size());
    const std::string_view status_line = head.substr(0, status_end);
    // "HTTP/1.x NNN reason"
    if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ') {
        return HttpParse::malformed;
    }
    // In "HTTP/1.1 200 OK" the space is at index 8 and the code fills 9 to 11; index 12 must be a
    // space or lie past the end, which rules out a fourth digit.
    const auto status = parse_number<int>(status_line.substr(9, 3));
    if (!status || (status_line.size() > 12 && status_line[12] != ' ')) return HttpParse::malformed;
    // The min covers a head with no header lines, where no CRLF follows the status line.
    head.remove_prefix(std::min(status_end + 2, head.size()));

    std::optional<size_t> content_length;
    bool chunked = false;
    while (!head.empty()) {
        const size_t line_end = std::min(head.find("\r\n"), head.size());
        const std::string_view line = head.substr(0, line_end);
        head.remove_prefix(std::min(line_end + 2, head.size()));
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return HttpParse::malformed;
        const std::string_view name = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (iequals(name, "content-length")) {
            const auto length = parse_number<size_t>(value);
            // A repeated length is accepted only if it agrees with the earlier one, since
            // otherwise the end of the body would be ambiguous.
            if (!length || (content_length && *content_length != *length)) return HttpParse::malformed;
            content_length = length;
        } else if (iequals(name, "transfer-encoding")) {
            if (!iequals(value, "chunked")) return HttpParse::malformed;
            chunked = true;
        }
    }

    out.status = *status;
    // Chunked coding takes precedence, so a Content-Length sent along with it is ignored.
    if (chunked) {
        const HttpParse state = dechunk(body, out.body);
        if (state == HttpParse::incomplete && at_eof) return HttpParse::malformed;
        return state;
    }
    if (content_length) {
        if (body.size() < *content_length) return at_eof ? HttpParse::malformed : HttpParse::incomplete;
        // Bytes beyond the announced length are dropped.
        out.body = std::string(body.substr(0, *content_length));
        return HttpParse::complete;
    }
    // With neither length nor chunks only the close marks the end of the body.
    if (!at_eof) return HttpParse::incomplete;
    out.body = std::string(body);
    return HttpParse::complete;
}

}  // namespace vorblen::net
