/*
 * Writes and reads the fixed-size plaintext of an address record: a version, an expiry, a count,
 * the entries and zero padding. The writer and the parser share the offsets and family numbers
 * below, so a layout change must reach both. Each checks the entry count before touching an entry,
 * and that check is what keeps the unchecked Writer and Reader inside the buffer. Whatever breaks
 * the layout ends in refuse(), which throws.
 */
#include "vorblen_net/remote/record/remote_record.h"

#include <algorithm>
#include <array>
#include <string>

#include "vorblen_net/net_error.h"

namespace vorblen::net {
namespace {

constexpr size_t kExpiryOffset = 1;
constexpr size_t kCountOffset = 9;
// An entry is kind, family, address and port: 8 bytes for IPv4, 20 for IPv6.
constexpr size_t kEntriesOffset = 10;
constexpr uint8_t kFamilyV4 = 4;
constexpr uint8_t kFamilyV6 = 6;
constexpr uint8_t kFirstKind = 1;
constexpr uint8_t kLastKind = 3;

class Writer {
public:
    explicit Writer(std::span<uint8_t, kRecordSize> out) : out_(out) {}
    void u8(uint8_t value) { out_[at_++] = value; }
    void be(uint64_t value, size_t width) {
        // Highest byte first: port 443 with width 2 is written as 0x01, 0xBB.
        for (size_t i = 0; i < width; ++i) u8(static_cast<uint8_t>(value >> (8 * (width - 1 - i))));
    }
    void raw(ByteView bytes) {
        std::copy(bytes.begin(), bytes.end(), out_.begin() + static_cast<std::ptrdiff_t>(at_));
        at_ += bytes.size();
    }

private:
    std::span<uint8_t, kRecordSize> out_;
    size_t at_ = 0;
};

// Bounds were settled by the caller: at most 8 entries of at most 20 bytes fit in any record.
class Reader {
public:
    explicit Reader(ByteView in, size_t at) : in_(in), at_(at) {}
    uint8_t u8() { return in_[at_++]; }
    uint64_t be(size_t width) {
        uint64_t value = 0;
        for (size_t i = 0; i < width; ++i) value = value << 8 | u8();
        return value;
    }
    template <size_t N>
    std::array<uint8_t, N> raw() {
        std::array<uint8_t, N> bytes;
        std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(at_), N, bytes.begin());
        at_ += N;
        return bytes;
    }
    size_t position() const { return at_; }

private:
    ByteView in_;
    size_t at_;
};

}  // namespace

std::string_view record_refusal_name(RecordRefusal reason) {
    switch (reason) {
        case RecordRefusal::ticket:
            return "ticket";
        case RecordRefusal::signature:
            return "signature";
        case RecordRefusal::sealed:
            return "sealed";
        case RecordRefusal::format:
            return "format";
        case RecordRefusal::expired:
            return "expired";
        case RecordRefusal::stale:
            return "stale";
    }
    // Reached only by a value outside the enum.
    return "format";
}

void refuse(RecordRefusal reason) {
    throw NetError("remote", std::string(record_refusal_name(reason)));
}

void remote_record_write(const RemoteRecord& record, std::span<uint8_t, kRecordSize> out) {
    // Eight IPv6 entries end at 10 + 8 * 20 = 170, within the record's 220 bytes.
    if (record.entries.size() > kMaxRecordEntries) refuse(RecordRefusal::format);
    // Clears what the buffer held before, since the parser refuses padding that is not zero.
    std::fill(out.begin(), out.end(), uint8_t{0});
    Writer writer(out);
    writer.u8(kRecordVersion);
    writer.be(record.expiry, 8);
    writer.u8(static_cast<uint8_t>(record.entries.size()));
    for (const auto& entry : record.entries) {
        // Written as given. The parser takes only kinds 1 to 3, so the caller has to pass one of
        // those.
        writer.u8(entry.kind);
        const auto& ip = entry.address.address();
        if (ip.is_v4()) {
            writer.u8(kFamilyV4);
            writer.raw(ip.to_v4().to_bytes());
        } else {
            writer.u8(kFamilyV6);
            // These 16 bytes hold no zone, so one set on the address is not stored.
            writer.raw(ip.to_v6().to_bytes());
        }
        writer.be(entry.address.port(), 2);
    }
}

// Judges the layout only: a past expiry, a private address or port 0 gets through and is left to
// the caller.
RemoteRecord remote_record_parse(ByteView plaintext) {
    // The size is tested first, so the fixed offsets below can be read without further checks.
    if (plaintext.size() != kRecordSize || plaintext[0] != kRecordVersion) refuse(RecordRefusal::format);
    RemoteRecord record;
    record.expiry = Reader(plaintext, kExpiryOffset).be(8);
    const size_t count = plaintext[kCountOffset];
    if (count > kMaxRecordEntries) refuse(RecordRefusal::format);
    Reader reader(plaintext, kEntriesOffset);
    for (size_t i = 0; i < count; ++i) {
        RecordEntry entry;
        entry.kind = reader.u8();
        if (entry.kind < kFirstKind || entry.kind > kLastKind) refuse(RecordRefusal::format);
        const uint8_t family = reader.u8();
        asio::ip::address ip;
        if (family == kFamilyV4) {
            ip = asio::ip::address_v4(reader.raw<4>());
        } else if (family == kFamilyV6) {
            ip = asio::ip::address_v6(reader.raw<16>());
        } else {
            // Throws, so no entry is built from an address that was never set.
            refuse(RecordRefusal::format);
        }
        entry.address = asio::ip::udp::endpoint(ip, static_cast<uint16_t>(reader.be(2)));
        record.entries.push_back(entry);
    }
    // The reader stands just after the last entry; with a count of 0 the padding starts at offset
    // 10.
    const auto padding = plaintext.subspan(reader.position());
    if (std::any_of(padding.begin(), padding.end(), [](uint8_t b) { return b != 0; })) refuse(RecordRefusal::format);
    return record;
}

}  // namespace vorblen::net
