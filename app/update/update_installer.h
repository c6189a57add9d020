// Installs a verified update archive after the program has quit. The program folder (the running
// `vorblen` with libvorblen_ffi.so, its assets and "runtime/") cannot be replaced while it runs,
// so the installer writes apply-update.sh into the update folder and starts it in a session of
// its own, detached, with no parent-death signal: it outlives us, waits for our process and for
// everything that runs from the folder, checks the archive's digest again, backs the folder up
// (without "runtime-sd"), copies the package's "Vorblen" folder over it, mirrors "runtime", rolls
// back on any failure and starts the program again in every case. Nothing outside the program
// folder is touched. Needs bash, bsdtar (libarchive-tools), rsync and setsid at run time.
#pragma once

#include <QString>

namespace vorblen {

struct InstallRequest {
    QString archive;
    QString sha256;      // the manifest's digest, checked again right before extracting
    QString installDir;  // the folder to replace
    QString workDir;     // the update folder
    QString executable;  // started at the end
    qint64 waitPid = 0;
};

// Writes and removes a one-character probe file in the folder.
bool canWriteInstallDir(const QString& installDir);

// Writes the script into the work folder. Fails with StateError when it cannot be written.
void writeInstallScript(const InstallRequest& request);
// Starts the script writeInstallScript wrote; returns once it runs on its own. Fails with
// std::system_error or StateError when it cannot be started.
void launchInstallScript(const InstallRequest& request);
// Both, in that order (we keep running when either fails).
void startInstall(const InstallRequest& request);

// The script, as shipped.
QByteArray installScript();

}  // namespace vorblen
