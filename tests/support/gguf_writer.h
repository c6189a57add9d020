// Writes GGUF files for tests: metadata pairs of every type, tensor infos and their (tiny, zeroed)
// data at the format's alignment, so that the format's own reader accepts what we make. Counts and
// raw values can be overridden to make the malformed headers a reader must refuse.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorblen::test {

enum GgufType : uint32_t {
    kGgufU8 = 0,
    kGgufI8 = 1,
    kGgufU16 = 2,
    kGgufI16 = 3,
    kGgufU32 = 4,
    kGgufI32 = 5,
    kGgufF32 = 6,
    kGgufBool = 7,
    kGgufString = 8,
    kGgufArray = 9,
    kGgufU64 = 10,
    kGgufI64 = 11,
    kGgufF64 = 12,
};

class GgufWriter {
public:
    explicit GgufWriter(uint32_t version = 3) : version_(version) {}

    GgufWriter& text(const std::string& key, const std::string& value);
    GgufWriter& u8(const std::string& key, uint8_t value);
    GgufWriter& u16(const std::string& key, uint16_t value);
    GgufWriter& i16(const std::string& key, int16_t value);
    GgufWriter& u32(const std::string& key, uint32_t value);
    GgufWriter& i32(const std::string& key, int32_t value);
    GgufWriter& u64(const std::string& key, uint64_t value);
    GgufWriter& i64(const std::string& key, int64_t value);
    GgufWriter& f32(const std::string& key, float value);
    GgufWriter& f64(const std::string& key, double value);
    GgufWriter& boolean(const std::string& key, bool value);
    GgufWriter& texts(const std::string& key, const std::vector<std::string>& values);
    GgufWriter& i32s(const std::string& key, const std::vector<int32_t>& values);
    // A pair whose value bytes (everything after the type) are given as they are.
    GgufWriter& raw(const std::string& key, uint32_t type, const std::string& valueBytes);
    // An F32 tensor; its data is written zeroed after the header.
    GgufWriter& tensor(const std::string& name, std::vector<uint64_t> dimensions = {1});

    // Header fields as declared, whatever was added.
    GgufWriter& declarePairs(uint64_t count) {
        declaredPairs_ = count;
        return *this;
    }
    GgufWriter& declareTensors(uint64_t count) {
        declaredTensors_ = count;
        return *this;
    }
    // Only the header, no alignment padding and no tensor data.
    GgufWriter& headerOnly() {
        headerOnly_ = true;
        return *this;
    }

    std::string bytes() const;
    void writeTo(const std::filesystem::path& path) const;

    std::size_t pairs() const { return pairCount_; }

private:
    GgufWriter& pair(const std::string& key, uint32_t type, const std::string& valueBytes);

    struct Tensor {
        std::string name;
        std::vector<uint64_t> dimensions;
    };
    uint32_t version_;
    std::string metadata_;
    std::size_t pairCount_ = 0;
    std::vector<Tensor> tensors_;
    std::optional<uint64_t> declaredPairs_;
    std::optional<uint64_t> declaredTensors_;
    bool headerOnly_ = false;
};

// Little-endian encodings, for raw values.
std::string leU32(uint32_t value);
std::string leU64(uint64_t value);
std::string ggufString(const std::string& text);

// A token list like a tokenizer vocabulary whose encoded array takes at least `bytes` bytes.
std::vector<std::string> vocabularyOfSize(std::size_t bytes);

}  // namespace vorblen::test
