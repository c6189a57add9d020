/*
 * Describes tar archives as one JSON document and pipes it to a Python script that writes them, so
 * several archives cost a single process run.
 */
#include "tests/support/tar_writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"

namespace vorblen::test {
namespace {

std::string hexOf(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed: 0xAF
    // gives digits[10] and digits[15], "af".
    for (const char c : bytes) out += {digits[std::uint8_t(c) >> 4], digits[std::uint8_t(c) & 15]};
    return out;
}

// Empty strings and unset optionals are left out of the entry, while a mode or declaredSize set to
// 0 is still sent.
nlohmann::json archiveSpec(const TarArchiveSpec& archive) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& entry : archive.entries) {
        nlohmann::json item{{"name", entry.name}, {"type", entry.type}};
        if (!entry.data.empty()) item["hex"] = hexOf(entry.data);
        if (!entry.file.empty()) item["file"] = entry.file;
        if (entry.mode) item["mode"] = *entry.mode;
        if (!entry.link.empty()) item["link"] = entry.link;
        if (entry.declaredSize) item["declaredSize"] = *entry.declaredSize;
        list.push_back(std::move(item));
    }
    return {{"out", archive.out.string()}, {"level", archive.level}, {"entries", list}};
}

}  // namespace

// ASSERT_EQ leaves only this function, so a caller runs on after a failed script unless it checks
// for the fatal failure.
void writeTarGzs(const std::vector<TarArchiveSpec>& archives) {
    nlohmann::json specs = nlohmann::json::array();
    for (const auto& archive : archives) specs.push_back(archiveSpec(archive));
    const nlohmann::json input{{"archives", specs}};
    const auto result = run_process({"python3", VORBLEN_TAR_WRITER_SCRIPT}, input.dump(), std::chrono::minutes(10));
    ASSERT_EQ(result.exit_code, 0) << "tar_writer.py failed:\n" << result.err;
}

void writeTarGz(const std::filesystem::path& out, const std::vector<TarEntrySpec>& entries, int level) {
    writeTarGzs({{out, entries, level}});
}

}  // namespace vorblen::test
