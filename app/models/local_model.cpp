/*
 * Turns library entries and their metadata into JSON and back, and derives ids from file paths or
 * endpoint addresses. Metadata is read field by field, so one bad value costs only itself, while
 * an entry is refused as a whole when an identity field fails. Writing leaves out unset optionals
 * and false flags, and reading restores them as their defaults. Every id takes the same route:
 * settle the text, encode it as UTF-8, hash it and print the hash behind a prefix. No mutable
 * state is shared, but a relative Linux path is resolved against the process's current folder.
 */
#include "app/models/local_model.h"

#include <QDir>
#include <QStringList>

namespace vorblen {
namespace {

constexpr qsizetype kMaxSizeLabel = 32;

// Negative numbers and values that are no integer both become none. Zero is kept, so a stored 0
// stays distinct from an absent field.
std::optional<int64_t> nonNegative(const Json& value) {
    const auto n = jsonInteger(value);
    if (n && *n >= 0) return n;
    return std::nullopt;
}

// Absent, null or text; anything else makes the record unreadable.
bool optionalTextField(const Json& object, const char* key, std::optional<QString>* out) {
    const Json& value = jsonMember(object, key);
    // `out` is left untouched here, so the caller's field keeps the none it started with.
    if (value.is_null()) return true;
    if (!value.is_string()) return false;
    *out = jsonText(value);
    return true;
}

// Lexical resolution of "." and ".." over segments already split; ".." at the root stays there.
QStringList resolvedSegments(const QStringList& parts) {
    QStringList kept;
    for (const QString& part : parts) {
        // Leading, doubled and trailing slashes show up as empty parts; dropping them is what
        // folds the repeats.
        if (part.isEmpty() || part == QLatin1String(".")) continue;
        if (part == QLatin1String("..")) {
            if (!kept.isEmpty()) kept.removeLast();
            continue;
        }
        kept.append(part);
    }
    return kept;
}

QString linuxNormalised(const QString& path) {
    const QString absolute = path.startsWith(u'/') ? path : QDir::currentPath() + u'/' + path;
    // The split turned the leading slash into an empty part that was then dropped, so it has to be
    // put back here.
    return u'/' + resolvedSegments(absolute.split(u'/')).join(u'/');
}

QString windowsNormalised(const QString& path, const QString& currentFolder) {
    QString p = path;
    p.replace(u'/', u'\\');
    const bool hasDrive = p.size() >= 2 && p[1] == u':' && p[0].isLetter();
    const bool rooted = p.startsWith(u'\\') || hasDrive;
    // Without a current folder a relative path stays relative, and the id is that of the bare
    // relative text.
    if (!rooted && !currentFolder.isEmpty()) {
        QString base = currentFolder;
        base.replace(u'/', u'\\');
        p = base + u'\\' + p;
    }
    QString root;
    // The share test must come before the single-backslash test, which a share would also pass.
    // The root is cut off before the segments are resolved, so ".." cannot remove a drive:
    // "c:\..\a.gguf" gives "c:\a.gguf".
    if (p.startsWith(QLatin1String("\\\\"))) {
        root = QStringLiteral("\\\\");  // a share: \\server\share\...
        p = p.mid(2);
    } else if (p.size() >= 2 && p[1] == u':' && p[0].isLetter()) {
        root = p.left(2) + u'\\';
        p = p.mid(2);
    } else if (p.startsWith(u'\\')) {
        // Nothing is cut from `p` here, because the leading backslash only yields an empty part,
        // which resolving drops.
        root = QStringLiteral("\\");
    }
    return root + resolvedSegments(p.split(u'\\')).join(u'\\');
}

QString idFromBytes(const char* prefix, const QByteArray& bytes) {
    return QLatin1String(prefix) + signedHexText(fnv1a64(bytes));
}

}  // namespace

// These texts are stored in records. Changing one makes entries written earlier unreadable, since
// their source is no longer recognised.
QString modelSourceName(ModelSource source) {
    switch (source) {
        case ModelSource::imported:
            return QStringLiteral("imported");
        case ModelSource::lmStudio:
            return QStringLiteral("lmStudio");
        case ModelSource::ollama:
            return QStringLiteral("ollama");
        case ModelSource::folder:
            return QStringLiteral("folder");
        case ModelSource::external:
            return QStringLiteral("external");
    }
    return {};
}

std::optional<ModelSource> modelSourceFromName(const QString& name) {
    // A new source must be added to this list as well as to the switch above, or its records would
    // be written but dropped on reading.
    for (const ModelSource s : {ModelSource::imported, ModelSource::lmStudio, ModelSource::ollama, ModelSource::folder,
                                ModelSource::external}) {
        if (modelSourceName(s) == name) return s;
    }
    return std::nullopt;
}

QString modelKindName(ModelKind kind) {
    switch (kind) {
        case ModelKind::text:
            return QStringLiteral("text");
        case ModelKind::image:
            return QStringLiteral("image");
        case ModelKind::embedding:
            return QStringLiteral("embedding");
    }
    return {};
}

ModelMeta ModelMeta::fromInfo(const GgufInfo& info) {
    ModelMeta m;
    const GgufKind kind = info.kind();
    // Every other header kind ends up as text, so callers must refuse projectors and files that
    // cannot run before they rely on this value.
    m.kind = kind == GgufKind::image       ? ModelKind::image
             : kind == GgufKind::embedding ? ModelKind::embedding
                                           : ModelKind::text;
    m.blocks = info.blockCount;
    m.ctx = info.contextLength;
    m.experts = info.expertCount;
    m.expertsUsed = info.expertUsedCount;
    m.nextn = info.nextnPredictLayers;
    m.sizeLabel = info.sizeLabel;
    m.nvfp4 = info.fileType == 39;
    // Either sign is enough, and a declared length of 0 counts as no tables.
    m.lookup = info.hasLookupTables || info.embeddingLengthPerLayerInput.value_or(0) > 0;
    m.v = kModelMetaVersion;
    return m;
}

std::optional<ModelMeta> ModelMeta::fromJson(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    ModelMeta m;
    const auto kind = jsonText(jsonMember(value, "kind"));
    // An absent or unknown kind matches nothing and leaves the default, text.
    for (const ModelKind k : {ModelKind::text, ModelKind::image, ModelKind::embedding}) {
        if (kind == modelKindName(k)) m.kind = k;
    }
    m.blocks = nonNegative(jsonMember(value, "blocks"));
    m.ctx = nonNegative(jsonMember(value, "ctx"));
    m.experts = nonNegative(jsonMember(value, "experts"));
    m.expertsUsed = nonNegative(jsonMember(value, "experts_used"));
    m.nextn = nonNegative(jsonMember(value, "nextn"));
    // A label of 33 characters is dropped, not cut to 32.
    if (const auto label = jsonText(jsonMember(value, "size_label")); label && label->size() <= kMaxSizeLabel) {
        m.sizeLabel = label;
    }
    // Comparing with a JSON true instead of converting means that a text such as "yes" reads as
    // false.
    m.nvfp4 = jsonMember(value, "nvfp4") == Json(true);
    m.lookup = jsonMember(value, "lookup") == Json(true);
    // A missing or negative version counts as 1, which is below the current 2 and so marks the
    // entry as old.
    m.v = nonNegative(jsonMember(value, "v")).value_or(1);
    return m;
}

Json ModelMeta::toJson() const {
    Json out = Json::object();
    out["kind"] = utf8(modelKindName(kind));
    // The optionals are tested for presence, not value, so a count of 0 is written.
    if (blocks) out["blocks"] = *blocks;
    if (ctx) out["ctx"] = *ctx;
    if (experts) out["experts"] = *experts;
    if (expertsUsed) out["experts_used"] = *expertsUsed;
    if (nextn) out["nextn"] = *nextn;
    if (sizeLabel) out["size_label"] = utf8(*sizeLabel);
    if (nvfp4) out["nvfp4"] = true;
    if (lookup) out["lookup"] = true;
    out["v"] = v;
    return out;
}

bool LocalModel::vision() const {
    // An external entry has no projector file to look for, so the stored flag decides; for the
    // other sources the flag is ignored.
    return source == ModelSource::external ? remoteVision : projectorPath.has_value();
}

ImageSetup LocalModel::imageOrDefault() const {
    // Defaults are worked out on each call and not kept, so they follow a changed name or
    // architecture and are not written by toJson.
    return imageSetup ? *imageSetup : ImageSetup::defaultsFor(architecture, name);
}

std::optional<LocalModel> LocalModel::fromJson(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto id = jsonText(jsonMember(value, "id"));
    const auto name = jsonText(jsonMember(value, "name"));
    const auto path = jsonText(jsonMember(value, "path"));
    const auto size = jsonInteger(jsonMember(value, "size"));
    const auto sourceName = jsonText(jsonMember(value, "source"));
    const auto source = sourceName ? modelSourceFromName(*sourceName) : std::nullopt;
    if (!id || !name || !path || !size || !source) return std::nullopt;
    LocalModel m;
    // Unlike meta, load and image below, a wrong type in either of these two drops the whole
    // record.
    if (!optionalTextField(value, "mmproj", &m.projectorPath) || !optionalTextField(value, "arch", &m.architecture)) {
        return std::nullopt;
    }
    m.id = *id;
    m.name = *name;
    m.path = *path;
    m.source = *source;
    m.size = *size;
    m.meta = ModelMeta::fromJson(jsonMember(value, "meta"));
    m.load = LoadOptions::fromJson(jsonMember(value, "load"));
    m.imageSetup = ImageSetup::fromJson(jsonMember(value, "image"));
    m.remoteVision = jsonMember(value, "remote_vision") == Json(true);
    return m;
}

Json LocalModel::toJson() const {
    Json out = Json::object();
    out["id"] = utf8(id);
    out["name"] = utf8(name);
    out["path"] = utf8(path);
    out["source"] = utf8(modelSourceName(source));
    out["size"] = size;
    if (projectorPath) out["mmproj"] = utf8(*projectorPath);
    if (architecture) out["arch"] = utf8(*architecture);
    if (meta) out["meta"] = meta->toJson();
    if (!load.isDefault()) out["load"] = load.toJson();
    if (imageSetup) out["image"] = imageSetup->toJson();
    if (remoteVision) out["remote_vision"] = true;
    return out;
}

// None in a change means "keep", so architecture, image setup and metadata can be replaced but not
// cleared. The projector path uses Change, which can also set it to none.
LocalModel LocalModel::copyWith(const Changes& c) const {
    LocalModel m = *this;
    if (c.architecture) m.architecture = c.architecture;
    if (c.imageSetup) m.imageSetup = c.imageSetup;
    if (c.load) m.load = *c.load;
    if (c.meta) m.meta = c.meta;
    m.projectorPath = c.projectorPath.applyTo(projectorPath);
    return m;
}

uint64_t fnv1a64(const QByteArray& bytes) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : bytes) {
        // The cast matters where char is signed: a byte of 0x80 or more would otherwise be
        // sign-extended and flip the upper 56 bits too.
        hash ^= static_cast<uint8_t>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

QString signedHexText(uint64_t hash) {
    const bool negative = hash >> 63;
    // Negating in unsigned arithmetic also works for 2^63, whose magnitude does not fit a signed
    // 64-bit number.
    const uint64_t magnitude = negative ? ~hash + 1 : hash;
    const QString text = (negative ? QStringLiteral("-") : QString()) + QString::number(magnitude, 16);
    // The zeros go in front of the minus sign, so -1 becomes "00000000000000-1". Stored ids depend
    // on this form, so it must not be tidied.
    return text.rightJustified(16, u'0');
}

QString normalizedModelPath(const QString& path) {
    return linuxNormalised(path);
}

QString modelIdForPath(const QString& path) {
    return idFromBytes("m-", linuxNormalised(path).toUtf8());
}

QString modelIdForWindowsPath(const QString& path, const QString& currentFolder) {
    return idFromBytes("m-", windowsNormalised(path, currentFolder).toLower().toUtf8());
}

QString externalModelId(const QString& baseUrl, const QString& modelName) {
    // The line feed keeps the two parts apart: "ab" with "c" and "a" with "bc" hash different
    // bytes.
    return idFromBytes("x-", (baseUrl + u'\n' + modelName).toUtf8());
}

}  // namespace vorblen
