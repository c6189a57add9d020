// The checks that every archive reader applies to an entry's name before anything of the entry
// is written, so that no name in a downloaded archive can reach outside the destination folder.
// Pure; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vorblen {

// The name with "/" separators (a backslash counts as one), or none for a name that could leave
// the folder or mean something else to a file system: empty, beginning with "/", holding ":" or
// a control character, or with a "." or ".." segment. Bytes are kept as they are.
std::optional<std::string> cleanArchiveEntryName(const std::string& raw);

// Whether the target lies below the root (the root itself does not); both absolute and
// lexically normal. Compares paths, not the disk: links are the reader's own business.
bool isInsideFolder(const std::filesystem::path& root, const std::filesystem::path& target);

}  // namespace vorblen
