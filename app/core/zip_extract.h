// Unpacks a downloaded engine archive (ZIP) into a folder, keeping only the files the caller's
// filter wants. A small reader of our own: central directory, stored and deflate entries only, no
// ZIP64, no encryption; every name and size is checked before anything is written. The archive is
// never read whole (tail, directory, local headers, then entry data in pieces of at most 1 MiB),
// and inflated output goes to the file piece by piece.
//
// Failures are FormatErrors whose messages begin "zip: ", or FileSystemErrors. The archive is
// always closed; only the file being written when a failure happens is removed, files extracted
// before it stay (the caller extracts into a temporary folder and removes it on failure).
// CRC values are not checked. Synchronous and blocking: call it on a worker thread.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

namespace vorblen {

// Takes the cleaned entry name ("/" separators); true keeps the entry.
using ZipKeepFilter = std::function<bool(const QString& name)>;

// What the kept entries of one archive may add up to, uncompressed.
inline constexpr std::uint64_t kZipMaxTotalSize = 6'442'450'944;  // 6 GiB

// Returns the cleaned names of the entries written, in directory order. Names are taken byte for
// byte (each byte one character in the result; the same bytes on disk). An entry made on Unix
// with an execute bit keeps it (mode 0755, else 0644): engine programs must run after extraction.
// countedBeforeForTesting starts the running size total above zero, so that the 6 GiB boundary can
// be tested without 6 GiB of data.
QStringList extractZipSync(const QString& archive, const QString& destination, const ZipKeepFilter& keep,
                           std::uint64_t countedBeforeForTesting = 0);

}  // namespace vorblen
