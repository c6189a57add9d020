/*
 * Walks folders and Ollama stores and turns the model files found there into LocalModel records. A
 * plain folder is walked down to a depth limit, its GGUF files are checked by header, and each
 * model is paired with a projector from the same folder. An Ollama store is read through its
 * manifests, which name the blobs to check. Trouble with a single folder, manifest or file costs
 * only its own results. The blocking functions do the work, and the task versions run them on a
 * worker.
 */
#include "app/models/model_scan.h"

#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <algorithm>
#include <system_error>

#include "app/core/async/worker_task.h"
#include "app/models/model_check.h"
#include "app/models/model_file.h"

namespace vorblen {
namespace {

namespace fs = std::filesystem;

// The error_code overload makes a missing or inaccessible path answer false instead of throwing.
bool isDirectory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Looks at the last path component only, so a folder with "mmproj" in its name does not mark the
// files inside it.
QString lowerFileName(const QString& path) {
    return QFileInfo(path).fileName().toLower();
}

// Adds a slash only where one is lacking: "/data" and "/data/" both give "/data/models".
QString joined(const QString& base, std::initializer_list<const char*> parts) {
    QString out = base;
    for (const char* part : parts) {
        if (!out.endsWith(u'/')) out += u'/';
        out += QLatin1String(part);
    }
    return out;
}

// The name comes from the caller because an Ollama blob's file name is only a digest; its readable
// name lies in the manifest path.
LocalModel recordFor(const QString& path, const QString& name, ModelSource source, ModelOk ok,
                     std::optional<QString> projector) {
    LocalModel m;
    m.id = modelIdForPath(path);
    m.name = name;
    m.path = path;
    m.source = source;
    m.size = ok.size;
    m.projectorPath = std::move(projector);
    m.architecture = ggufImageArchitecture(ok.info);
    m.meta = ModelMeta::fromInfo(ok.info);
    return m;
}

// One manifest at manifests/<registry>/<namespace>/<model>/<tag>.
std::optional<LocalModel> ollamaModel(const QString& store, const QString& manifest, const QStringList& parts) {
    try {
        ModelFile file(manifest);
        if (file.length() > kMaxManifestSize) return std::nullopt;
        // The count bounds the read even if the file has grown since its length was taken.
        const QByteArray text = file.read(kMaxManifestSize + 1);
        // With exceptions switched off, malformed text gives a discarded value rather than a
        // throw.
        const Json json = Json::parse(text.begin(), text.end(), nullptr, false);
        const Json& layers = jsonMember(json, "layers");
        if (!layers.is_array()) return std::nullopt;
        // The whole digest must match, with 64 lower-case hex digits. As only those digits go into
        // the blob path, a manifest cannot point outside the blobs folder by its digest text.
        static const QRegularExpression digestPattern(
            QRegularExpression::anchoredPattern(QStringLiteral("sha256[:-]([0-9a-f]{64})")));
        std::optional<QString> modelBlob, projectorBlob;
        for (const Json& layer : layers) {
            const auto digest = jsonText(jsonMember(layer, "digest"));
            if (!digest) continue;
            const auto match = digestPattern.match(*digest);
            if (!match.hasMatch()) continue;
            const QString blob = joined(store, {"blobs"}) + QStringLiteral("/sha256-") + match.captured(1);
            const auto mediaType = jsonText(jsonMember(layer, "mediaType"));
            if (mediaType == QLatin1String("application/vnd.ollama.image.model")) {
                // The first layer of each media type wins; later ones are ignored.
                if (!modelBlob) modelBlob = blob;
            } else if (mediaType == QLatin1String("application/vnd.ollama.image.projector")) {
                if (!projectorBlob) projectorBlob = blob;
            }
        }
        if (!modelBlob) return std::nullopt;
        ModelCheck check = checkModelFileNow(*modelBlob);
        auto* ok = std::get_if<ModelOk>(&check);
        if (!ok) return std::nullopt;
        // The caller has made sure of four parts: registry, namespace, model and tag. With
        // "library" as namespace, llama3 and 8b give "llama3:8b"; with "me" they give
        // "me/llama3:8b". The registry does not show in the name.
        const QString& ns = parts[1];
        const QString name = (ns == QLatin1String("library") ? QString() : ns + u'/') + parts[2] + u':' + parts[3];
        std::optional<QString> projector;
        // A projector blob that fails the check is dropped, and the model is still listed without
        // it.
        if (projectorBlob && isProjectorFileNow(*projectorBlob)) projector = projectorBlob;
        return recordFor(*modelBlob, name, ModelSource::ollama, std::move(*ok), std::move(projector));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The stem the projector pairing compares: lower case, the "mmproj" word replaced, edges trimmed.
QString projectorStem(const QString& path) {
    // Matches the word only between separators or at the ends. "mmproj-Gemma-7B-f16.gguf" becomes
    // "--gemma-7b-f16" after this replacement and "gemma-7b-f16" after the edges are trimmed.
    static const QRegularExpression word(QStringLiteral("(^|[-_.])mmproj(?=[-_.]|\\z)"));
    static const QRegularExpression edges(QStringLiteral("\\A[-_.]+|[-_.]+\\z"));
    QString stem = QFileInfo(path).completeBaseName().toLower();
    stem.replace(word, QStringLiteral("-"));
    stem.replace(edges, QString());
    return stem;
}

// Finds a parameter count such as "7b" or "1.5b" anywhere in the text. It expects lower case,
// which projectorStem provides.
bool hasSizeMarker(QStringView text) {
    static const QRegularExpression marker(QStringLiteral("\\d+(\\.\\d+)?b"));
    return marker.match(text).hasMatch();
}

}  // namespace

FolderLister directoryLister() {
    return [](const fs::path& folder, const std::function<bool(const FolderEntry&)>& onEntry) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        const auto fail = [&folder](const std::error_code& error) {
            throw FileSystemError(
                QStringLiteral("Directory listing failed (%1)").arg(QString::fromStdString(error.message())),
                fromFsPath(folder));
        };
        if (ec) fail(ec);
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) fail(ec);
            // symlink_status does not follow links, so a link is neither file nor folder here and
            // stays "other". That also keeps the walk out of link cycles.
            const fs::file_status status = it->symlink_status(ec);
            if (ec) fail(ec);
            FolderEntry entry{it->path(), FolderEntry::Type::other};
            if (fs::is_regular_file(status))
                entry.type = FolderEntry::Type::file;
            else if (fs::is_directory(status))
                entry.type = FolderEntry::Type::folder;
            if (!onEntry(entry)) return;
        }
        // A failed increment turns the iterator into the end iterator, so the loop stops without
        // reaching its own check; the error has to be picked up here.
        if (ec) fail(ec);
    };
}

std::vector<GgufFolder> ggufByFolder(const QString& root, int depthLimit, const FolderLister& lister) {
    // The root counts as depth 1, so a limit of 1 lists the root alone and a limit of 6 reaches
    // five levels below it.
    std::vector<std::pair<fs::path, int>> stack{{toFsPath(root), 1}};
    std::vector<GgufFolder> folders;
    // Counts entries over the whole walk, not per folder.
    qint64 listed = 0;
    bool full = false;
    while (!stack.empty() && !full) {
        // Taken out of the stack before listing, because the callback pushes subfolders and may
        // reallocate the vector.
        const fs::path folder = std::move(stack.back().first);
        const int depth = stack.back().second;
        stack.pop_back();
        GgufFolder found{fromFsPath(folder), {}};
        try {
            lister(folder, [&](const FolderEntry& entry) {
                // Entry 200,000 is still handled; the next one sets full, which ends this listing
                // and then the walk. Files found so far are kept.
                if (++listed > kMaxListedEntries) {
                    full = true;
                    return false;
                }
                if (entry.type == FolderEntry::Type::file) {
                    std::string extension = entry.path.extension().string();
                    // The cast to unsigned char matters: tolower is undefined for negative char
                    // values, which non-ASCII names can contain.
                    std::transform(extension.begin(), extension.end(), extension.begin(),
                                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                    if (extension == ".gguf") found.files.append(fromFsPath(entry.path));
                } else if (entry.type == FolderEntry::Type::folder && depth < depthLimit) {
                    stack.emplace_back(entry.path, depth + 1);
                }
                return true;
            });
        } catch (const FileSystemError&) {
            // This folder's rest is skipped; the walk goes on.
        }
        if (!found.files.isEmpty()) folders.push_back(std::move(found));
    }
    return folders;
}

std::vector<LocalModel> scanGgufNow(const QString& folder, int depthLimit, ModelSource source,
                                    const FolderLister& lister) {
    std::vector<LocalModel> models;
    // A folder that does not exist is an empty result, not an error, so callers may pass standard
    // locations without looking first.
    if (!isDirectory(toFsPath(folder))) return models;
    for (GgufFolder& found : ggufByFolder(folder, depthLimit, lister)) {
        // Listing order depends on the file system; sorting makes the records within a folder come
        // out in a stable order.
        std::sort(found.files.begin(), found.files.end());
        // All projectors of the folder are gathered before any model is recorded, since
        // pickProjector has to compare them with each other.
        QStringList projectors;
        for (const QString& file : found.files) {
            // The name is tested first because it costs nothing, while the second test opens the
            // file.
            if (lowerFileName(file).contains(QLatin1String("mmproj")) && isProjectorFileNow(file))
                projectors.append(file);
        }
        for (const QString& file : found.files) {
            // Skips by name alone, so a file called mmproj that failed the projector check is not
            // offered as a model either.
            if (lowerFileName(file).contains(QLatin1String("mmproj"))) continue;
            ModelCheck check = checkModelFileNow(file);
            if (auto* ok = std::get_if<ModelOk>(&check)) {
                models.push_back(recordFor(file, QFileInfo(file).completeBaseName(), source, std::move(*ok),
                                           pickProjector(file, projectors)));
            }
        }
    }
    return models;
}

std::vector<LocalModel> scanOllamaNow(const QString& store) {
    std::vector<LocalModel> models;
    const fs::path manifests = toFsPath(joined(store, {"manifests"}));
    if (!isDirectory(manifests)) return models;
    std::error_code ec;
    fs::recursive_directory_iterator it(manifests, fs::directory_options::none, ec);
    // A listing failure ends the listing with what was found so far.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // If this fails, only the entry is skipped: the increment after continue resets ec before
        // the loop tests it.
        const fs::file_status status = it->symlink_status(ec);
        if (ec || !fs::is_regular_file(status)) continue;
        const fs::path relative = it->path().lexically_relative(manifests);
        QStringList parts;
        for (const fs::path& part : relative) parts.append(fromFsPath(part));
        // Only registry/namespace/model/tag has the right depth; ollamaModel indexes the parts up
        // to 3 and relies on this.
        if (parts.size() != 4) continue;
        if (auto model = ollamaModel(store, fromFsPath(it->path()), parts)) models.push_back(std::move(*model));
    }
    return models;
}

std::vector<LocalModel> scanFolderNow(const QString& folder, const FolderLister& lister) {
    // Accepts either the store itself or its parent, so picking ".ollama" finds ".ollama/models".
    // Once both subfolders are there, the folder is treated as a store and no GGUF walk follows,
    // even if the store yields nothing.
    for (const QString& candidate : {folder, joined(folder, {"models"})}) {
        if (isDirectory(toFsPath(joined(candidate, {"manifests"}))) &&
            isDirectory(toFsPath(joined(candidate, {"blobs"})))) {
            return scanOllamaNow(candidate);
        }
    }
    return scanGgufNow(folder, kFolderScanDepth, ModelSource::folder, lister);
}

QStringList projectorsInNow(const QString& folder) {
    QStringList found;
    try {
        directoryLister()(toFsPath(folder), [&found](const FolderEntry& entry) {
            // True means go on to the next entry, so the listing is never ended early from here.
            if (entry.type != FolderEntry::Type::file) return true;
            const QString path = fromFsPath(entry.path);
            if (path.toLower().endsWith(QLatin1String(".gguf")) &&
                lowerFileName(path).contains(QLatin1String("mmproj")) && isProjectorFileNow(path)) {
                found.append(path);
            }
            return true;
        });
    } catch (const std::exception&) {
        // What was collected before the failure stands.
    }
    std::sort(found.begin(), found.end());
    return found;
}

QCoro::Task<std::vector<LocalModel>> scanGguf(QString folder, int depthLimit, ModelSource source, FolderLister lister) {
    // The closure owns everything it needs, so the caller's arguments may be gone before the
    // worker starts.
    return onWorker([folder = std::move(folder), depthLimit, source, lister = std::move(lister)] {
        return scanGgufNow(folder, depthLimit, source, lister);
    });
}

QCoro::Task<std::vector<LocalModel>> scanOllama(QString store) {
    return onWorker([store = std::move(store)] { return scanOllamaNow(store); });
}

QCoro::Task<std::vector<LocalModel>> scanFolder(QString folder, FolderLister lister) {
    return onWorker([folder = std::move(folder), lister = std::move(lister)] { return scanFolderNow(folder, lister); });
}

QCoro::Task<QStringList> projectorsIn(QString folder) {
    return onWorker([folder = std::move(folder)] { return projectorsInNow(folder); });
}

Environment processEnvironment() {
    Environment environment;
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    for (const QString& key : system.keys()) environment.insert(key, system.value(key));
    return environment;
}

namespace {

// An empty value names no folder: it would make the store path relative to wherever we run.
std::optional<QString> homeFolder(const Environment& environment) {
    // USERPROFILE is preferred when both are set.
    for (const char* key : {"USERPROFILE", "HOME"}) {
        const QString value = environment.value(QLatin1String(key));
        if (!value.isEmpty()) return value;
    }
    return std::nullopt;
}

}  // namespace

std::optional<QString> ollamaFolder(const Environment& environment) {
    const QString configured = environment.value(QStringLiteral("OLLAMA_MODELS"));
    // A value of blanks counts as unset, but any other value is returned just as it was given,
    // without trimming.
    if (!configured.trimmed().isEmpty()) return configured;
    const auto home = homeFolder(environment);
    if (!home) return std::nullopt;
    return joined(*home, {".ollama", "models"});
}

QStringList lmStudioFolders(const Environment& environment) {
    const auto home = homeFolder(environment);
    if (!home) return {};
    // Both locations are returned whether or not they exist.
    return {joined(*home, {".lmstudio", "models"}), joined(*home, {".cache", "lm-studio", "models"})};
}

// Compares stems by their common beginning. For "gemma-7b-q4", the projector stem "gemma-7b-f16"
// shares the nine characters "gemma-7b-" and qualifies, while "gemma-13b-f16" shares only "gemma-"
// and is passed over.
std::optional<QString> pickProjector(const QString& modelPath, const QStringList& candidates) {
    if (candidates.isEmpty()) return std::nullopt;
    const QString model = projectorStem(modelPath);
    std::optional<QString> best;
    qsizetype bestLength = -1;
    bool tie = false;
    for (const QString& candidate : candidates) {
        const QString stem = projectorStem(candidate);
        qsizetype common = 0;
        while (common < model.size() && common < stem.size() && model[common] == stem[common]) ++common;
        // The shared part must include the size, otherwise a projector for another size of the
        // same family could be chosen.
        if (!hasSizeMarker(QStringView(model).first(common))) continue;
        if (common > bestLength) {
            best = candidate;
            bestLength = common;
            // A longer match settles any earlier tie between shorter ones.
            tie = false;
        } else if (common == bestLength) {
            // With f16 and f32 projectors for the same model, both share equally much, so neither
            // is chosen.
            tie = true;
        }
    }
    if (best && !tie) return best;
    // A lone projector that names no size, such as "mmproj.gguf" with its empty stem, is taken to
    // belong to the models beside it. One that names a size has already failed to match and is
    // refused.
    if (candidates.size() == 1 && !hasSizeMarker(projectorStem(candidates.front()))) return candidates.front();
    return std::nullopt;
}

}  // namespace vorblen
