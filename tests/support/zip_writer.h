// Builds ZIP archives for tests and benchmarks: stored or deflate entries, with every header field
// a test may want to falsify (declared sizes, method, flags, offsets). No ZIP64.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace vorblen::test {

struct ZipEntrySpec {
    std::string name;
    std::string data;
    bool deflate = false;
    std::optional<std::uint32_t> declaredSize = std::nullopt;  // uncompressed size written in both headers
    std::optional<std::uint16_t> method = std::nullopt;        // method written in both headers
    std::uint16_t flags = 0;
    std::uint32_t unixMode = 0;  // with a value, "made on Unix" and the mode in the attributes
    int deflateLevel = 6;
};

// The whole archive in memory.
std::string buildZip(const std::vector<ZipEntrySpec>& entries, const std::string& comment = {});

// Raw deflate (no header) of the data.
std::string rawDeflate(const std::string& data, int level = 6);

// Writes an archive to a file entry by entry, for archives too large to hold in memory.
class ZipFileWriter {
public:
    explicit ZipFileWriter(const std::string& path);
    ~ZipFileWriter();
    ZipFileWriter(const ZipFileWriter&) = delete;
    ZipFileWriter& operator=(const ZipFileWriter&) = delete;

    void add(const ZipEntrySpec& entry);
    std::uint64_t size() const { return offset_; }
    // Writes the directory and closes the file; answers the archive's length.
    std::uint64_t finish();

private:
    std::FILE* file_;
    std::uint64_t offset_ = 0;
    std::string directory_;
    std::uint16_t count_ = 0;
};

}  // namespace vorblen::test
