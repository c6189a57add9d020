// One entry of the host's model library (a GGUF language, embedding or image model on disk, or
// a model of an external OpenAI-compatible endpoint), its header-derived metadata, and the ids of
// entries. Immutable values; the host controller holds the list and the host store writes it.
// Reading a stored record is lenient: bad fields fall back, only a record without a valid
// identity is dropped.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

#include "app/core/field_change.h"
#include "app/core/json_value.h"
#include "app/models/gguf_header.h"
#include "app/models/image_setup.h"
#include "app/models/load_options.h"

namespace vorblen {

enum class ModelSource { imported, lmStudio, ollama, folder, external };
enum class ModelKind { text, image, embedding };

QString modelSourceName(ModelSource source);
std::optional<ModelSource> modelSourceFromName(const QString& name);
QString modelKindName(ModelKind kind);

inline constexpr int kModelMetaVersion = 2;

struct ModelMeta {
    ModelKind kind = ModelKind::text;
    std::optional<int64_t> blocks;
    std::optional<int64_t> ctx;
    std::optional<int64_t> experts;
    std::optional<int64_t> expertsUsed;
    std::optional<int64_t> nextn;
    std::optional<QString> sizeLabel;  // at most 32 characters
    bool nvfp4 = false;                // the GGUF file type is 39
    bool lookup = false;               // per-layer lookup tables
    int64_t v = kModelMetaVersion;     // entries below 2 are re-read at start-up

    static ModelMeta fromInfo(const GgufInfo& info);
    static std::optional<ModelMeta> fromJson(const Json& value);
    Json toJson() const;

    bool operator==(const ModelMeta&) const = default;
};

struct LocalModel {
    QString id;
    QString name;
    QString path;  // the model file, or an external endpoint's base URL
    ModelSource source = ModelSource::imported;
    int64_t size = 0;
    std::optional<QString> projectorPath;
    std::optional<QString> architecture;
    std::optional<ModelMeta> meta;
    LoadOptions load;
    std::optional<ImageSetup> imageSetup;
    bool remoteVision = false;

    bool vision() const;
    ImageSetup imageOrDefault() const;

    static std::optional<LocalModel> fromJson(const Json& value);
    Json toJson() const;

    // id, name, path, source, size and remoteVision never change in a copy.
    struct Changes {
        std::optional<QString> architecture{};
        std::optional<ImageSetup> imageSetup{};
        std::optional<LoadOptions> load{};
        std::optional<ModelMeta> meta{};
        Change<QString> projectorPath{};
    };
    LocalModel copyWith(const Changes& changes) const;

    bool operator==(const LocalModel&) const = default;
};

// The path made absolute, "." and ".." and repeated "/" resolved lexically, letter case kept: the
// form whose bytes modelIdForPath hashes, and the form library entries and scan folders keep.
QString normalizedModelPath(const QString& path);
// "m-" and the signed-hex FNV-1a of the path: absolute, "." and ".." and repeated "/" resolved
// lexically, letter case kept (two files that differ only in case are two models on Linux).
QString modelIdForPath(const QString& path);
// The id a Windows library gave the same file: backslashes, resolved segments, lower case.
// `currentFolder` makes a relative path absolute.
QString modelIdForWindowsPath(const QString& path, const QString& currentFolder = {});
// "x-" and the signed-hex FNV-1a of the base URL, a line feed and the model name, as given.
QString externalModelId(const QString& baseUrl, const QString& modelName);

uint64_t fnv1a64(const QByteArray& bytes);
// The hash as a signed 64-bit number in lower-case hex, left-padded with "0" to 16 characters.
QString signedHexText(uint64_t hash);

}  // namespace vorblen
