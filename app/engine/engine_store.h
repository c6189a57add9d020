// The engines folder: one folder per downloaded build, named by its id ("vulkan-b12977"), holding
// llama-server, its shared libraries, its licence files and "engine.json". The store lists the
// builds, installs a package from its downloaded archives (ZIP or .tar.gz) and removes a build.
//
// Guarantees: an installation is built in ".tmp-<id>" and renamed into place only once complete,
// so a failed one leaves no trace and an earlier build of that id stays intact unless the failure
// comes after its deletion at the very end. Only top-level files that keepEngineFile accepts are
// installed; the one top folder that every file of an archive shares ("llama-b7000/") is lifted
// first. Modes are ours: 0755 for llama-server, 0644 for the rest. Listing and deleting never
// follow a link: a linked folder is not a build, and a build elsewhere is never deleted.
// Not guaranteed: two installations of the same package at once are kept apart (the caller's duty).
//
// The file work (listing, extraction, renames, deletes) runs on a worker thread on copies of the
// arguments; the tasks are awaited on the caller's thread.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include "app/engine/engine_catalog.h"

namespace vorblen {

// Takes an archive entry's cleaned name ("/" separators): only top-level llama-server, shared
// libraries (".so", ".so.N") and licence files, compared in lower case.
bool keepEngineFile(const QString& name);

inline constexpr char kEngineInfoFile[] = "engine.json";

class EngineStore {
public:
    explicit EngineStore(QString enginesDir);

    const QString& enginesDir() const { return m_enginesDir; }

    // The installed builds, highest build first; folders that do not read whole are left out.
    QCoro::Task<QList<InstalledEngine>> list() const;
    // The archives in the order of the package's parts; a later one adds to or overwrites what an
    // earlier one wrote. Fails with FormatError "engine: llama-server missing" when no
    // llama-server lies at the (lifted) top of the archives, and with the archive readers' errors.
    QCoro::Task<InstalledEngine> install(EnginePackage package, QStringList archives);
    // Deletes the build's folder when it lies directly in the engines folder; nothing for the
    // shipped and the custom build or a folder elsewhere.
    QCoro::Task<> remove(InstalledEngine engine);

private:
    QString m_enginesDir;
};

}  // namespace vorblen
