// Fills the model library from folders: a folder the user picks, the LM Studio model folders and
// an Ollama store. Finds GGUF language and embedding models, pairs each with a vision projector
// beside it, reads Ollama manifests to find the model blobs, and returns new records; what to do
// with them is the host controller's business. A walk lists at most 200,000 entries, never goes
// below its depth limit and never follows links. The asynchronous functions run the whole scan
// on a worker thread on copies of their arguments; the *Now ones block.
#pragma once

#include <QCoroTask>
#include <QHash>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "app/models/local_model.h"

namespace vorblen {

inline constexpr qint64 kMaxListedEntries = 200'000;
inline constexpr int kFolderScanDepth = 6;
inline constexpr int kLmStudioScanDepth = 4;
inline constexpr qint64 kMaxManifestSize = 1'048'576;

struct FolderEntry {
    enum class Type { file, folder, other };  // links are "other"
    std::filesystem::path path;
    Type type = Type::other;
};

// Lists one folder, not recursively, calling `onEntry` for each entry until it answers false.
// Throws FileSystemError when the folder cannot be opened or read further.
using FolderLister =
    std::function<void(const std::filesystem::path& folder, const std::function<bool(const FolderEntry&)>& onEntry)>;

FolderLister directoryLister();

struct GgufFolder {
    QString folder;
    QStringList files;  // in listing order
};

// The walk: folders holding GGUF files, in the order they were listed (depth first, the last
// listed subfolder first). A folder that fails to list keeps what it gave before the failure.
std::vector<GgufFolder> ggufByFolder(const QString& root, int depthLimit, const FolderLister& lister);

std::vector<LocalModel> scanGgufNow(const QString& folder, int depthLimit, ModelSource source,
                                    const FolderLister& lister);
std::vector<LocalModel> scanOllamaNow(const QString& store);
std::vector<LocalModel> scanFolderNow(const QString& folder, const FolderLister& lister);
QStringList projectorsInNow(const QString& folder);

QCoro::Task<std::vector<LocalModel>> scanGguf(QString folder, int depthLimit, ModelSource source,
                                              FolderLister lister = directoryLister());
QCoro::Task<std::vector<LocalModel>> scanOllama(QString store);
QCoro::Task<std::vector<LocalModel>> scanFolder(QString folder, FolderLister lister = directoryLister());
QCoro::Task<QStringList> projectorsIn(QString folder);

using Environment = QHash<QString, QString>;
Environment processEnvironment();

std::optional<QString> ollamaFolder(const Environment& environment);
QStringList lmStudioFolders(const Environment& environment);

// The projector among `candidates` that belongs to the model, or none when it is not clear.
std::optional<QString> pickProjector(const QString& modelPath, const QStringList& candidates);

}  // namespace vorblen
