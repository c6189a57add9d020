/*
 * Decides from text alone, without reading the disk, whether an entry name or a path stays below a
 * folder.
 */
#include "app/core/archive_entry_name.h"

#include <algorithm>
#include <string_view>

namespace vorblen {

std::optional<std::string> cleanArchiveEntryName(const std::string& raw) {
    std::string name = raw;
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.empty() || name.front() == '/') return std::nullopt;
    // Without the cast, a byte such as 0xC3 is negative where char is signed and would count as a
    // control character.
    if (std::any_of(name.begin(), name.end(), [](char c) { return c == ':' || static_cast<unsigned char>(c) < 32; })) {
        return std::nullopt;
    }
    std::size_t start = 0;
    // With <=, the empty segment after a final slash is visited too: "bin/" reaches start 4, then
    // 5, and passes.
    while (start <= name.size()) {
        const std::size_t slash = std::min(name.find('/', start), name.size());
        const std::string_view segment(name.data() + start, slash - start);
        if (segment == "." || segment == "..") return std::nullopt;
        start = slash + 1;
    }
    return name;
}

bool isInsideFolder(const std::filesystem::path& root, const std::filesystem::path& target) {
    auto r = root.begin();
    auto t = target.begin();
    // Compares whole components, so a longer folder name with the same beginning does not match.
    for (; r != root.end(); ++r, ++t) {
        if (t == target.end() || *r != *t) return false;
    }
    return t != target.end();
}

}  // namespace vorblen
