// Unpacks a downloaded engine archive in the .tar.gz form into a folder, keeping only the files the
// caller's filter wants: the counterpart of extractZipSync with the same checks and texts ("tar: "
// for "zip: "). libarchive only reads; every file, folder and link is written by our code, so the
// archive's modes, owners, times and special files never reach the disk.
//
// What it writes: regular files (mode 0755 when the archive gives any execute bit, else 0644;
// never setuid, setgid or sticky) and symbolic links whose target is a plain name in the same
// folder. Refused, before anything of that entry is written: a name that is empty, begins with
// "/", holds ":" or a control character or a "." or ".." segment ("tar: bad name "), a link to
// anything else or a hard link ("tar: link "), a device, pipe or socket ("tar: special file "),
// more than 4096 entries, written files above 6 GiB in all, a target outside the folder or
// reached through a link ("tar: outside "). A damaged stream fails with "tar: bad archive" or
// "tar: truncated entry".
//
// Failures are FormatErrors whose messages begin "tar: ", or FileSystemErrors. The archive is
// always closed; only the file being written when a failure happens is removed (the caller
// extracts into a temporary folder and removes it on failure). Synchronous and blocking: call it
// on a worker thread.
#pragma once

#include <QString>
#include <QStringList>

#include "app/core/zip_extract.h"

namespace vorblen {

inline constexpr std::uint32_t kTarMaxEntries = 4096;

// The cleaned names ("/" separators) of the files and links written, in archive order. Folders
// are made as the kept entries need them; folder entries themselves are skipped.
QStringList extractTarGzSync(const QString& archive, const QString& destination, const ZipKeepFilter& keep);

}  // namespace vorblen
