// The per-user update folder ("update" in the application's local data folder): the downloaded
// archive, its partial file, the install script and its log live there. It is created private
// (0700) and must be a real directory owned by us, never a symbolic link, so that nobody else can
// swap the archive or the script that later runs as this user.
#pragma once

#include <QString>

namespace vorblen {

QString defaultUpdateFolder();

// Creates the folder (and its parents) when missing and checks it; fails with StateError when it
// is not a private directory of ours (a link, another owner), after tightening our own folder's
// permissions if they were looser.
void ensureUpdateFolder(const QString& path);

// Opens a file in that folder for writing, created fresh (an older file of the name is removed,
// a link is never followed), mode 0600. Returns the descriptor; std::system_error on failure.
int createPrivateFile(const QString& path);

}  // namespace vorblen
