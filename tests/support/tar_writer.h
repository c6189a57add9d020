// Builds .tar.gz archives for tests and benchmarks with Python's own tarfile
// (tests/support/tar_writer.py): files, folders, links, devices and pipes, any name and mode,
// and, last, an entry whose header claims more bytes than follow.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorblen::test {

struct TarEntrySpec {
    std::string name = {};
    std::string type = "file";                       // file, dir, symlink, hardlink, chardev, fifo
    std::string data = {};                           // of a file
    std::string file = {};                           // or a file's contents from this path (large archives)
    std::optional<int> mode = {};                    // default 0644 (0755 for folders)
    std::string link = {};                           // of a symlink or hard link
    std::optional<std::uint64_t> declaredSize = {};  // a damaged last entry: its header claims this
};

struct TarArchiveSpec {
    std::filesystem::path out;
    std::vector<TarEntrySpec> entries;
    int level = 6;  // gzip's
};

// Fail the current test when Python cannot write them. One Python run writes all the archives.
void writeTarGz(const std::filesystem::path& out, const std::vector<TarEntrySpec>& entries, int level = 6);
void writeTarGzs(const std::vector<TarArchiveSpec>& archives);

}  // namespace vorblen::test
