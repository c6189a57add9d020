/*
 * Lays out ZIP archives byte by byte. encode turns an entry into its local header with data and
 * the matching central directory record, and endRecord closes the archive. buildZip gathers both
 * parts in memory, while ZipFileWriter writes the local parts at once and holds back the directory
 * until finish. Either way encode is told where the local header will start, so entries must be
 * written in the order they are encoded.
 */
#include "tests/support/zip_writer.h"

#include <stdexcept>

#include <zlib.h>

namespace vorblen::test {
namespace {

// ZIP numbers are little-endian: 0x1234 is appended as 34, then 12. Bits above the sixteenth are
// dropped.
void put16(std::string& out, std::uint32_t v) {
    out.push_back(char(v & 0xFF));
    out.push_back(char((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

struct Encoded {
    std::string local;  // local header and data
    std::string central;
};

Encoded encode(const ZipEntrySpec& entry, std::uint32_t offset) {
    const std::string data = entry.deflate ? rawDeflate(entry.data, entry.deflateLevel) : entry.data;
    // An explicit method changes the label and not the data: method 8 with deflate off puts stored
    // bytes under a deflate header.
    const std::uint16_t method = entry.method.value_or(entry.deflate ? 8 : 0);
    const std::uint32_t size = entry.declaredSize.value_or(std::uint32_t(entry.data.size()));
    // The checksum covers the uncompressed data as given, even when declaredSize claims another
    // length.
    const std::uint32_t crc =
        std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()), uInt(entry.data.size())));
    Encoded e;
    put32(e.local, 0x04034b50);
    put16(e.local, 20);
    put16(e.local, entry.flags);
    put16(e.local, method);
    put32(e.local, 0);  // time and date
    put32(e.local, crc);
    put32(e.local, std::uint32_t(data.size()));
    put32(e.local, size);
    put16(e.local, std::uint32_t(entry.name.size()));
    put16(e.local, 0);
    e.local += entry.name;
    e.local += data;

    put32(e.central, 0x02014b50);
    // The high byte names the system that made the entry, 3 for Unix, which tells readers to look
    // for a file mode in the top half of the external attributes. Mode 0100644 is 0x81A4 and is
    // written there as 0x81A40000.
    put16(e.central, entry.unixMode ? (3u << 8) | 20 : 20);
    put16(e.central, 20);
    put16(e.central, entry.flags);
    put16(e.central, method);
    put32(e.central, 0);
    put32(e.central, crc);
    put32(e.central, std::uint32_t(data.size()));
    put32(e.central, size);
    put16(e.central, std::uint32_t(entry.name.size()));
    put16(e.central, 0);  // extra
    put16(e.central, 0);  // comment
    put16(e.central, 0);  // disk
    put16(e.central, 0);  // internal attributes
    put32(e.central, entry.unixMode << 16);
    put32(e.central, offset);
    e.central += entry.name;
    return e;
}

std::string endRecord(std::uint16_t count, std::uint32_t directorySize, std::uint32_t directoryOffset,
                      const std::string& comment) {
    std::string out;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, count);
    put16(out, count);
    put32(out, directorySize);
    put32(out, directoryOffset);
    put16(out, std::uint32_t(comment.size()));
    out += comment;
    return out;
}

}  // namespace

std::string rawDeflate(const std::string& data, int level) {
    z_stream stream{};
    // Negative window bits make zlib leave out its own header and trailer, which ZIP entries do
    // not have.
    if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // deflateBound leaves room for the whole result, so one call with Z_FINISH must reach
    // Z_STREAM_END.
    std::string out(deflateBound(&stream, uLong(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

std::string buildZip(const std::vector<ZipEntrySpec>& entries, const std::string& comment) {
    std::string body;
    std::string directory;
    for (const auto& entry : entries) {
        // The body's length so far is this entry's offset. A first entry named "a" with 3 stored
        // bytes takes 30 + 1 + 3 = 34 bytes, so the second starts at 34.
        Encoded e = encode(entry, std::uint32_t(body.size()));
        body += e.local;
        directory += e.central;
    }
    const auto offset = std::uint32_t(body.size());
    return body + directory +
           endRecord(std::uint16_t(entries.size()), std::uint32_t(directory.size()), offset, comment);
}

ZipFileWriter::ZipFileWriter(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {
    if (!file_) throw std::runtime_error("cannot create " + path);
}

ZipFileWriter::~ZipFileWriter() {
    if (file_) std::fclose(file_);
}

void ZipFileWriter::add(const ZipEntrySpec& entry) {
    Encoded e = encode(entry, std::uint32_t(offset_));
    if (std::fwrite(e.local.data(), 1, e.local.size(), file_) != e.local.size())
        throw std::runtime_error("write failed");
    offset_ += e.local.size();
    directory_ += e.central;
    ++count_;
}

std::uint64_t ZipFileWriter::finish() {
    // The directory starts where the last local part ended, which is what offset_ holds.
    const std::string tail =
        directory_ + endRecord(count_, std::uint32_t(directory_.size()), std::uint32_t(offset_), {});
    if (std::fwrite(tail.data(), 1, tail.size(), file_) != tail.size()) throw std::runtime_error("write failed");
    std::fclose(file_);
    // Null tells the destructor that the file is already closed; no entry may be added after this.
    file_ = nullptr;
    return offset_ + tail.size();
}

}  // namespace vorblen::test
