/*
 * Builds a GGUF file in memory and writes it out in one go. The typed methods encode their value
 * and pass it to pair(), which appends it to the metadata at once, while tensors are only
 * remembered. bytes() then puts together the header, the metadata, the tensor infos and the zeroed
 * data, so pairs and tensors may be added in any order between each other.
 */
#include "tests/support/gguf_writer.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace vorblen::test {
namespace {

constexpr uint64_t kAlignment = 32;  // the format's default, general.alignment unset

// Copying the bits into an integer lets floats and integers share one path; the low byte goes out
// first, so a uint16_t of 0x1234 becomes 34 12.
template <typename T>
std::string le(T value) {
    std::string out(sizeof(T), '\0');
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<char>((bits >> (8 * i)) & 0xff);
    return out;
}

uint64_t padded(uint64_t offset) {
    // Rounds up to the next multiple of 32: 0 stays 0, 1 and 32 give 32, 33 gives 64.
    return (offset + kAlignment - 1) / kAlignment * kAlignment;
}

uint64_t dataSize(const std::vector<uint64_t>& dimensions) {
    uint64_t elements = 1;
    for (const uint64_t d : dimensions) elements *= d;
    // Four bytes per F32 element: dimensions {2, 3} take 24 bytes, and an empty list counts as one
    // element.
    return elements * 4;
}

}  // namespace

std::string leU32(uint32_t value) {
    return le(value);
}
std::string leU64(uint64_t value) {
    return le(value);
}
std::string ggufString(const std::string& text) {
    // The length is a 64-bit byte count, and no terminator follows the text.
    return le<uint64_t>(text.size()) + text;
}

GgufWriter& GgufWriter::pair(const std::string& key, uint32_t type, const std::string& valueBytes) {
    metadata_ += ggufString(key) + le(type) + valueBytes;
    ++pairCount_;
    return *this;
}

GgufWriter& GgufWriter::text(const std::string& key, const std::string& value) {
    return pair(key, kGgufString, ggufString(value));
}
GgufWriter& GgufWriter::u8(const std::string& key, uint8_t value) {
    // le() writes as many bytes as its argument's type has, so the parameter type of each of these
    // methods fixes the width in the file.
    return pair(key, kGgufU8, le(value));
}
GgufWriter& GgufWriter::u16(const std::string& key, uint16_t value) {
    return pair(key, kGgufU16, le(value));
}
GgufWriter& GgufWriter::i16(const std::string& key, int16_t value) {
    return pair(key, kGgufI16, le(value));
}
GgufWriter& GgufWriter::u32(const std::string& key, uint32_t value) {
    return pair(key, kGgufU32, le(value));
}
GgufWriter& GgufWriter::i32(const std::string& key, int32_t value) {
    return pair(key, kGgufI32, le(value));
}
GgufWriter& GgufWriter::u64(const std::string& key, uint64_t value) {
    return pair(key, kGgufU64, le(value));
}
GgufWriter& GgufWriter::i64(const std::string& key, int64_t value) {
    return pair(key, kGgufI64, le(value));
}
GgufWriter& GgufWriter::f32(const std::string& key, float value) {
    return pair(key, kGgufF32, le(value));
}
GgufWriter& GgufWriter::f64(const std::string& key, double value) {
    return pair(key, kGgufF64, le(value));
}
GgufWriter& GgufWriter::boolean(const std::string& key, bool value) {
    return pair(key, kGgufBool, std::string(1, value ? '\1' : '\0'));
}
GgufWriter& GgufWriter::raw(const std::string& key, uint32_t type, const std::string& valueBytes) {
    // Type and bytes are not checked against each other, but the pair is still counted.
    return pair(key, type, valueBytes);
}

GgufWriter& GgufWriter::texts(const std::string& key, const std::vector<std::string>& values) {
    // An array holds its element type once, then the count, then the bare elements.
    std::string body = le<uint32_t>(kGgufString) + le<uint64_t>(values.size());
    for (const std::string& v : values) body += ggufString(v);
    return pair(key, kGgufArray, body);
}

GgufWriter& GgufWriter::i32s(const std::string& key, const std::vector<int32_t>& values) {
    std::string body = le<uint32_t>(kGgufI32) + le<uint64_t>(values.size());
    for (const int32_t v : values) body += le(v);
    return pair(key, kGgufArray, body);
}

GgufWriter& GgufWriter::tensor(const std::string& name, std::vector<uint64_t> dimensions) {
    tensors_.push_back({name, std::move(dimensions)});
    return *this;
}

std::string GgufWriter::bytes() const {
    // Declared counts replace the real ones in the header alone; the pairs and tensors written
    // stay the same.
    std::string out = "GGUF" + le(version_) + le<uint64_t>(declaredTensors_.value_or(tensors_.size())) +
                      le<uint64_t>(declaredPairs_.value_or(pairCount_)) + metadata_;
    uint64_t offset = 0;
    for (const Tensor& t : tensors_) {
        out += ggufString(t.name) + le<uint32_t>(static_cast<uint32_t>(t.dimensions.size()));
        for (const uint64_t d : t.dimensions) out += le(d);
        out += le<uint32_t>(0) + le(offset);  // F32, offset within the data section
        // Each tensor starts on an aligned offset: two tensors of one element lie at 0 and 32, and
        // the data section takes 64 bytes.
        offset = padded(offset + dataSize(t.dimensions));
    }
    if (headerOnly_) return out;
    // The data section itself must start aligned, since the offsets count from there.
    out.resize(padded(out.size()), '\0');
    out.resize(out.size() + offset, '\0');
    return out;
}

void GgufWriter::writeTo(const std::filesystem::path& path) const {
    const std::string data = bytes();
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> vocabularyOfSize(std::size_t bytes) {
    std::vector<std::string> tokens;
    // 12 is the array's own start as texts() writes it: 4 bytes of element type and 8 of count.
    // Each token adds 8 for its length, so asking for 30 goes 12, 24, 36 and gives tok0 and tok1.
    std::size_t total = 12;
    for (std::size_t i = 0; total < bytes; ++i) {
        tokens.push_back("tok" + std::to_string(i));
        total += 8 + tokens.back().size();
    }
    return tokens;
}

}  // namespace vorblen::test
