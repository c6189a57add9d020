/*
 * Decodes an argument message by moving one cursor, position_, forward over a view of its bytes.
 * Each read comes down to take(), which checks the bounds, hands out the next slice and advances.
 * Texts, byte strings and lists first pass their count through read_count(), which limits it by
 * the bytes left. Composite reads are plain sequences of smaller ones, so the order of the calls
 * is the format. Nothing rewinds the cursor after a throw, and only finish() notices surplus
 * bytes.
 */
#include "vorblen_ffi/wire/wire_reader.h"

#include <cstring>

namespace vorblen::ffi {
namespace {

// The smallest encodings of a list element: an empty text or byte string, and a candidate
// (kind and an empty address).
constexpr size_t kMinTextSize = 4;
constexpr size_t kMinCandidateSize = 8;

// Position of the first byte that does not belong to well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF), or nothing.
std::optional<size_t> invalid_utf8_at(net::ByteView bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        const uint8_t lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
        // C0 and C1 are left out because they could only start overlong forms of U+0000 to U+007F.
        // They end in the last branch, as do stray continuation bytes and F5 to FF.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // E0 80 AF would spell U+002F in three bytes, so E0 needs a second byte from A0 up. ED
            // A0 80 would be the surrogate U+D800, so ED stops at 9F.
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            // Below F0 90 the value would fit three bytes; above F4 8F it would pass U+10FFFF.
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return i;
        }
        // Must come before the indexing below. E2 82 at the end has two bytes where three are
        // needed, and the position reported is that of E2.
        if (bytes.size() - i < length) return i;
        if (bytes[i + 1] < low || bytes[i + 1] > high) return i;
        for (size_t k = 2; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return i;
        }
        i += length;
    }
    return std::nullopt;
}

template <typename T>
T little_endian(net::ByteView bytes) {
    T value = 0;
    // The byte is widened to T before the shift, since a 64-bit value shifts by up to 56. The
    // bytes 02 01 give 0x0102.
    for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(bytes[i]) << (8 * i));
    return value;
}

}  // namespace

WireReader::WireReader(const uint8_t* data, int64_t capacity, int64_t length) {
    // Ruling out a negative length first makes the cast below exact. A null pointer passes only
    // with length 0.
    if (length < 0 || capacity < length || (data == nullptr && length > 0)) {
        throw WireError("argument length " + std::to_string(length) + " does not fit a buffer of capacity " +
                        std::to_string(capacity));
    }
    message_ = net::ByteView(data, static_cast<size_t>(length));
}

net::ByteView WireReader::take(size_t count) {
    // Comparing with remaining() avoids a sum that could wrap, and a refused take leaves the
    // cursor where it was.
    if (count > remaining()) throw WireError("failed to fill whole buffer");
    const net::ByteView part = message_.subspan(position_, count);
    position_ += count;
    return part;
}

size_t WireReader::read_count(size_t min_size) {
    const int32_t count = read_i32();
    if (count < 0) throw WireError("negative length " + std::to_string(count));
    // Dividing avoids the overflow that count * min_size could have. With 4 bytes left and
    // min_size 4, a count of 2 fails because 4 / 4 is 1. min_size must not be zero.
    if (static_cast<size_t>(count) > remaining() / min_size) throw WireError("failed to fill whole buffer");
    return static_cast<size_t>(count);
}

bool WireReader::read_bool() {
    return read_u8() != 0;
}
uint8_t WireReader::read_u8() {
    return take(1)[0];
}
uint16_t WireReader::read_u16() {
    return little_endian<uint16_t>(take(2));
}
uint32_t WireReader::read_u32() {
    return little_endian<uint32_t>(take(4));
}
int32_t WireReader::read_i32() {
    return static_cast<int32_t>(read_u32());
}
uint64_t WireReader::read_u64() {
    return little_endian<uint64_t>(take(8));
}
int64_t WireReader::read_i64() {
    return static_cast<int64_t>(read_u64());
}

net::ByteView WireReader::read_bytes_view() {
    return take(read_count(1));
}

net::Bytes WireReader::read_bytes() {
    const net::ByteView bytes = read_bytes_view();
    return net::Bytes(bytes.begin(), bytes.end());
}

std::string_view WireReader::read_text_view() {
    // Taken before the count is read, so the offset in the error is that of the count, four bytes
    // ahead of the text.
    const size_t start = position_;
    const net::ByteView bytes = take(read_count(1));
    if (const auto bad = invalid_utf8_at(bytes)) {
        throw WireError("invalid utf-8 at byte " + std::to_string(*bad) + " of the text at offset " +
                        std::to_string(start));
    }
    return net::as_text(bytes);
}

std::string WireReader::read_text() {
    return std::string(read_text_view());
}

std::vector<std::string> WireReader::read_text_list() {
    // All elements are created at once, which is affordable because read_count() has matched each
    // to at least four bytes of the message.
    std::vector<std::string> list(read_count(kMinTextSize));
    for (auto& text : list) text = read_text();
    return list;
}

std::vector<net::Bytes> WireReader::read_bytes_list() {
    std::vector<net::Bytes> list(read_count(kMinTextSize));
    for (auto& bytes : list) bytes = read_bytes();
    return list;
}

RemoteCandidateKind WireReader::read_candidate_kind() {
    const int32_t index = read_i32();
    if (index < 0 || index > 2) throw WireError("Invalid variant for RemoteCandidateKind " + std::to_string(index));
    return static_cast<RemoteCandidateKind>(index);
}

std::vector<RemoteCandidate> WireReader::read_candidate_list() {
    std::vector<RemoteCandidate> list(read_count(kMinCandidateSize));
    for (auto& candidate : list) {
        candidate.kind = read_candidate_kind();
        candidate.address = read_text();
    }
    return list;
}

std::optional<int64_t> WireReader::read_optional_i64() {
    // An absent value is the flag byte alone, with no filler after it.
    if (!read_bool()) return std::nullopt;
    return read_i64();
}

std::optional<net::Bytes> WireReader::read_optional_bytes() {
    if (!read_bool()) return std::nullopt;
    return read_bytes();
}

RemoteSealed WireReader::read_remote_sealed() {
    // One statement per field fixes the order in which the cursor passes them.
    RemoteSealed sealed;
    sealed.public_key = read_bytes();
    sealed.seq = read_i64();
    sealed.value = read_bytes();
    sealed.signature = read_bytes();
    return sealed;
}

void WireReader::finish() const {
    if (remaining() != 0) throw WireError(std::to_string(remaining()) + " bytes left after the last argument");
}

}  // namespace vorblen::ffi
