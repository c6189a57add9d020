/*
 * Reads the leading bytes of a GGUF file, extracts a small set of facts and classifies the file
 * from them. ModelFile fills a per-thread buffer, and parseGgufHeader walks it with a Cursor:
 * fixed header, metadata pairs, then tensor names. Truncated stays inside the parser and ends the
 * walk with a partial result, while GgufFormatException reaches the caller. Most values are
 * cleaned or range-checked only when copied into GgufInfo, where an unusable one becomes absent.
 * GgufInfo::kind then works from those stored fields alone.
 */
#include "app/models/gguf_header.h"

#include <QtEndian>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "app/core/async/worker_task.h"
#include "app/models/model_file.h"

namespace vorblen {
namespace {

// Limits of the format's plausibility, fixed by the readers that share these files.
constexpr qint64 kMaxCount = 1'000'000;
// Pairs beyond this number are not read, and the tensor names are then skipped as well.
constexpr int kMaxPairs = 256;
// Caps only the collected names; tensorCount still reports the number declared in the file.
constexpr int kMaxTensorNames = 8192;
// The length limits are tested before the bytes are taken, so an oversized length is a format
// error even where the buffer would also be too short.
constexpr qint64 kMaxKeyLength = 65'536;
constexpr qint64 kMaxTextValueLength = 1'048'576;
constexpr qint64 kMaxTensorNameLength = 1024;
constexpr uint32_t kMaxDimensions = 8;

// GGUF metadata value types.
enum : uint32_t {
    kU8 = 0,
    kI8 = 1,
    kU16 = 2,
    kI16 = 3,
    kU32 = 4,
    kI32 = 5,
    kF32 = 6,
    kBool = 7,
    kString = 8,
    kArray = 9,
    kU64 = 10,
    kI64 = 11,
    kF64 = 12,
};

// Relies on the numbering above: 0 to 5 are all integers, which leaves out kF32 (6) and kBool (7).
bool isIntegerType(uint32_t type) {
    return type <= kI32 || type == kU64 || type == kI64;
}

// Byte size of a fixed-size value type, 0 for the others.
int fixedSize(uint32_t type) {
    switch (type) {
        case kU8:
        case kI8:
        case kBool:
            return 1;
        case kU16:
        case kI16:
            return 2;
        case kU32:
        case kI32:
        case kF32:
            return 4;
        case kU64:
        case kI64:
        case kF64:
            return 8;
        default:
            // Strings, arrays and unknown types end here; callers read 0 as "not a fixed size".
            return 0;
    }
}

// The buffer ended inside an item: what was read so far stands.
struct Truncated {};

// A forward-only reader over bytes it does not own, so the buffer must outlive it. The position
// stays between 0 and the buffer size because each read checks remaining() before moving. It
// starts behind the magic, so the buffer must hold at least 4 bytes.
class Cursor {
public:
    explicit Cursor(QByteArrayView bytes) : m_bytes(bytes) {}

    qint64 remaining() const { return m_bytes.size() - m_pos; }

    uint32_t u32() {
        if (remaining() < 4) throw Truncated{};
        // Strings of arbitrary length come before most numbers, so the address may be unaligned;
        // qFromLittleEndian accepts that and also fixes the byte order.
        const auto v = qFromLittleEndian<quint32>(at());
        m_pos += 4;
        return v;
    }

    // Values with the top bit set are rejected, so the result is never negative and can be
    // compared with the signed limits directly.
    qint64 u64() {
        if (remaining() < 8) throw Truncated{};
        const auto v = qFromLittleEndian<quint64>(at());
        m_pos += 8;
        if (v >> 63) throw GgufFormatException(QStringLiteral("Length out of range"));
        return static_cast<qint64>(v);
    }

    // Reads an integer of the given width and widens it by its signedness. The bytes FE FF give -2
    // as kI16 but 65534 as kU16. Non-integer types throw before the position moves.
    qint64 signedValue(uint32_t type) {
        if (type == kU64) return u64();
        const int size = isIntegerType(type) ? fixedSize(type) : 0;
        if (size == 0) throw GgufFormatException(QStringLiteral("Not an integer"));
        if (remaining() < size) throw Truncated{};
        uint64_t raw = 0;
        // Goes from the last byte to the first because the file is little-endian. The cast to
        // uint8_t stops a negative char from spreading its sign bits over raw.
        for (int i = size - 1; i >= 0; --i) raw = (raw << 8) | static_cast<uint8_t>(m_bytes[m_pos + i]);
        m_pos += size;
        switch (type) {
            case kI8:
                return static_cast<int8_t>(raw);
            case kI16:
                return static_cast<int16_t>(raw);
            case kI32:
                return static_cast<int32_t>(raw);
            case kI64:
                return static_cast<int64_t>(raw);
            // Only the unsigned types of at most 4 bytes get here, so the value always fits.
            default:
                return static_cast<qint64>(raw);
        }
    }

    void skip(qint64 count) {
        // Comparing with remaining() instead of adding to m_pos first keeps a huge count from
        // overflowing.
        if (count < 0 || count > remaining()) throw Truncated{};
        m_pos += count;
    }

    // Returns a view into the same buffer, not a copy.
    QByteArrayView take(qint64 count) {
        const qint64 start = m_pos;
        skip(count);
        return m_bytes.sliced(start, count);
    }

    // Moves past a value whose type tag has already been read. An unknown type has to throw,
    // because without its size the next key can't be found. Arrays may hold fixed-size values or
    // strings; an array of arrays is rejected.
    void skipValue(uint32_t type) {
        if (const int size = fixedSize(type)) {
            skip(size);
            return;
        }
        if (type == kString) {
            skip(u64());
            return;
        }
        if (type != kArray) throw GgufFormatException(QStringLiteral("Unknown metadata type"));
        const uint32_t elementType = u32();
        const qint64 count = u64();
        if (const int size = fixedSize(elementType)) {
            // Dividing avoids the overflow that count * size could cause. With 10 bytes left and
            // 4-byte elements, 2 fit, so a count of 3 is truncated.
            if (count > remaining() / size) throw Truncated{};
            m_pos += count * size;
            return;
        }
        if (elementType != kString) throw GgufFormatException(QStringLiteral("Unsupported array type"));
        // A vocabulary: tens of thousands of strings, each only skipped; the hot loop of a scan.
        const char* p = at();
        const char* const end = m_bytes.data() + m_bytes.size();
        for (qint64 i = 0; i < count; ++i) {
            if (end - p < 8) throw Truncated{};
            const auto length = qFromLittleEndian<quint64>(p);
            p += 8;
            if (length >> 63) throw GgufFormatException(QStringLiteral("Length out of range"));
            // Checked before p moves, so p never passes end.
            if (length > static_cast<quint64>(end - p)) throw Truncated{};
            p += length;
        }
        // The position is written back once, after the loop; a throw leaves it at the first
        // element, which is harmless because the parser then stops.
        m_pos = p - m_bytes.data();
    }

private:
    const char* at() const { return m_bytes.data() + m_pos; }

    QByteArrayView m_bytes;
    qint64 m_pos = 4;  // behind the magic
};

// The architecture keys, matched by their last dot-separated segment.
enum Segment {
    kBlockCount,
    kContextLength,
    kExpertCount,
    kExpertUsedCount,
    kNextn,
    kPooling,
    kPerLayerInput,
    // Not a key but the number of keys; it sizes the arrays indexed by Segment.
    kSegments
};

// Returns the Segment for a key, or -1 for no match or no dot: "llama.block_count" gives
// kBlockCount whatever stands before the last dot. The caller checks the prefix.
int segmentOf(const QString& key) {
    // The order must follow Segment, because the index found is used as the enumerator.
    static const std::array<QString, kSegments> names = {
        QStringLiteral("block_count"),
        QStringLiteral("context_length"),
        QStringLiteral("expert_count"),
        QStringLiteral("expert_used_count"),
        QStringLiteral("nextn_predict_layers"),
        QStringLiteral("pooling_type"),
        QStringLiteral("embedding_length_per_layer_input"),
    };
    const qsizetype dot = key.lastIndexOf(QLatin1Char('.'));
    if (dot < 0) return -1;
    const QStringView last = QStringView(key).sliced(dot + 1);
    for (int i = 0; i < kSegments; ++i) {
        if (last == names[i]) return i;
    }
    return -1;
}

// Drops control characters, trims, then cuts to maxLength UTF-16 units. Text with nothing left
// counts as absent, so "\tllama\n" becomes "llama" and "  " becomes nullopt.
std::optional<QString> cleaned(const std::optional<QString>& text, qsizetype maxLength) {
    if (!text) return std::nullopt;
    QString kept;
    kept.reserve(text->size());
    for (const QChar c : *text) {
        if (c.unicode() >= 32 && c.unicode() != 127) kept.append(c);
    }
    kept = kept.trimmed();
    if (kept.isEmpty()) return std::nullopt;
    if (kept.size() > maxLength) kept.truncate(maxLength);
    return kept;
}

// Both bounds are inclusive, and a value outside is dropped, not clamped: a block count of 5000
// against 0 to 4096 becomes absent.
std::optional<qint64> within(const std::optional<qint64>& value, qint64 low, qint64 high) {
    if (value && *value >= low && *value <= high) return value;
    return std::nullopt;
}

}  // namespace

QString ggufKindName(GgufKind kind) {
    switch (kind) {
        case GgufKind::model:
            return QStringLiteral("model");
        case GgufKind::projector:
            return QStringLiteral("projector");
        case GgufKind::notRunnable:
            return QStringLiteral("notRunnable");
        case GgufKind::image:
            return QStringLiteral("image");
        case GgufKind::embedding:
            return QStringLiteral("embedding");
    }
    return {};
}

bool hasGgufMagic(QByteArrayView bytes) {
    // The size test must come first, since memcmp would otherwise read past a short buffer.
    return bytes.size() >= 4 && std::memcmp(bytes.data(), "GGUF", 4) == 0;
}

GgufInfo parseGgufHeader(QByteArrayView bytes) {
    // 24 bytes cover the magic (4), version (4) and two counts (8 each), so the reads before the
    // try block can't throw Truncated.
    if (bytes.size() < 24) throw GgufFormatException(QStringLiteral("File too short"));
    if (!hasGgufMagic(bytes)) throw GgufFormatException(QStringLiteral("Missing GGUF magic"));
    Cursor cursor(bytes);
    const uint32_t version = cursor.u32();
    if (version != 2 && version != 3) throw GgufFormatException(QStringLiteral("Unsupported GGUF version"));
    const qint64 tensorCount = cursor.u64();
    const qint64 pairCount = cursor.u64();
    if (tensorCount > kMaxCount || pairCount > kMaxCount) {
        throw GgufFormatException(QStringLiteral("Implausible GGUF counts"));
    }

    std::optional<QString> architecture, type, sizeLabel;
    std::optional<qint64> splitCount, fileType;
    std::array<std::optional<qint64>, kSegments> segments;
    bool lookupTables = false;
    QStringList tensorNames;

    const QString kArchitectureKey = QStringLiteral("general.architecture");
    const QString kTypeKey = QStringLiteral("general.type");
    const QString kNameKey = QStringLiteral("general.name");
    const QString kSizeLabelKey = QStringLiteral("general.size_label");
    const QString kFileTypeKey = QStringLiteral("general.file_type");
    const QString kSplitCountKey = QStringLiteral("split.count");
    const QString kEngram = QStringLiteral(".engram.");

    try {
        const qint64 pairsToRead = std::min<qint64>(pairCount, kMaxPairs);
        for (qint64 pair = 0; pair < pairsToRead; ++pair) {
            const qint64 keyLength = cursor.u64();
            if (keyLength > kMaxKeyLength) throw GgufFormatException(QStringLiteral("String too long"));
            const QString key = QString::fromUtf8(cursor.take(keyLength));
            const uint32_t valueType = cursor.u32();

            // These keys count only as strings; with another type they fall through and their
            // value is skipped.
            if (valueType == kString &&
                (key == kArchitectureKey || key == kTypeKey || key == kNameKey || key == kSizeLabelKey)) {
                const qint64 length = cursor.u64();
                if (length > kMaxTextValueLength) throw GgufFormatException(QStringLiteral("String too long"));
                QString text = QString::fromUtf8(cursor.take(length));
                if (key == kArchitectureKey) {
                    architecture = std::move(text);
                } else if (key == kTypeKey) {
                    type = std::move(text);
                } else if (key == kSizeLabelKey) {
                    sizeLabel = std::move(text);
                }
                continue;
            }
            const bool integer = isIntegerType(valueType);
            // Until the architecture is known, any prefix is accepted; afterwards only its own.
            // The added dot matters: with "gemma", the key "gemma2.block_count" does not match.
            const bool ownPrefix = !architecture || key.startsWith(*architecture + QLatin1Char('.'));
            if (integer) {
                // A key of another architecture (one file may carry several) is not ours.
                if (const int segment = segmentOf(key); segment >= 0 && ownPrefix) {
                    // Reading the value also moves past it, so the continue is needed; reaching
                    // skipValue below would swallow part of the next pair.
                    segments[segment] = cursor.signedValue(valueType);
                    continue;
                }
                if (key == kFileTypeKey) {
                    fileType = cursor.signedValue(valueType);
                    continue;
                }
            }
            if (key == kSplitCountKey) {
                if (integer) {
                    splitCount = cursor.signedValue(valueType);
                    continue;
                }
                if (valueType == kF32 || valueType == kBool || valueType == kF64) {
                    cursor.skipValue(valueType);
                    continue;
                }
            }
            // Only the key decides here; the value is skipped unread.
            if (key.contains(kEngram) && ownPrefix) lookupTables = true;
            cursor.skipValue(valueType);
        }

        // The tensor records start right behind the last pair. With 300 pairs the cursor would
        // stop at the 257th, and metadata would be read as tensor names.
        if (pairCount <= kMaxPairs) {
            const qint64 namesToRead = std::min<qint64>(tensorCount, kMaxTensorNames);
            for (qint64 i = 0; i < namesToRead; ++i) {
                const qint64 nameLength = cursor.u64();
                if (nameLength > kMaxTensorNameLength) throw GgufFormatException(QStringLiteral("String too long"));
                QString name = QString::fromUtf8(cursor.take(nameLength));
                const uint32_t dimensions = cursor.u32();
                if (dimensions > kMaxDimensions) throw GgufFormatException(QStringLiteral("Implausible tensor"));
                // A tensor with 2 dimensions has 8 * 2 + 12 = 28 bytes here.
                cursor.skip(8 * qint64{dimensions} + 12);  // the sizes, element type and data offset
                // Appended only after the whole record was passed, so a tensor cut off by the
                // buffer end is not listed.
                tensorNames.append(std::move(name));
            }
        }
    } catch (const Truncated&) {
        // The buffer ended inside an item: everything before it makes the result.
    }

    GgufInfo info;
    // The declared count, which can exceed the number of names collected.
    info.tensorCount = tensorCount;
    info.architecture = cleaned(architecture, 64);
    info.type = cleaned(type, 32);
    info.splitCount = splitCount;
    info.blockCount = within(segments[kBlockCount], 0, 4096);
    info.contextLength = within(segments[kContextLength], 0, 16'777'216);
    info.expertCount = within(segments[kExpertCount], 0, 4096);
    info.expertUsedCount = within(segments[kExpertUsedCount], 0, 4096);
    info.nextnPredictLayers = within(segments[kNextn], 0, 64);
    info.sizeLabel = cleaned(sizeLabel, 32);
    info.poolingType = within(segments[kPooling], 0, 16);
    info.tensorNames = std::move(tensorNames);
    info.fileType = within(fileType, 0, 4096);
    info.embeddingLengthPerLayerInput = within(segments[kPerLayerInput], 0, 1'048'576);
    info.hasLookupTables = lookupTables;
    return info;
}

// The order of the tests decides: projector, image, embedding, then model. Architecture and type
// are compared in lower case, and an absent one matches none of the names.
GgufKind GgufInfo::kind() const {
    const QString a = architecture ? architecture->toLower() : QString();
    const QString t = type ? type->toLower() : QString();
    const bool hasA = architecture.has_value();
    if (type && t == QLatin1String("mmproj")) return GgufKind::projector;
    if (hasA && a == QLatin1String("clip")) return GgufKind::projector;
    static const QStringList imageArchitectures = {
        QStringLiteral("flux"),       QStringLiteral("flux2"),        QStringLiteral("flux2_klein"),
        QStringLiteral("flux3"),      QStringLiteral("sd1"),          QStringLiteral("sd2"),
        QStringLiteral("sdxl"),       QStringLiteral("sd3"),          QStringLiteral("aura"),
        QStringLiteral("hidream"),    QStringLiteral("lumina2"),      QStringLiteral("chroma"),
        QStringLiteral("qwen_image"), QStringLiteral("qwen_image21"), QStringLiteral("wan"),
        QStringLiteral("ltxv"),       QStringLiteral("hyvid"),        QStringLiteral("cosmos"),
    };
    // Decided by architecture alone, even when the file declares no tensors.
    if (hasA && imageArchitectures.contains(a)) return GgufKind::image;
    static const QStringList embeddingArchitectures = {
        QStringLiteral("bert"),         QStringLiteral("nomic-bert"),   QStringLiteral("nomic-bert-moe"),
        QStringLiteral("jina-bert-v2"), QStringLiteral("jina-bert-v3"), QStringLiteral("modern-bert"),
        QStringLiteral("neo-bert"),     QStringLiteral("eurobert"),     QStringLiteral("gemma-embedding"),
    };
    const bool imatrix = type && t == QLatin1String("imatrix");
    const bool adapter = type && t == QLatin1String("adapter");
    // Either a listed architecture or a pooling type from 1 to 3 is enough, but the file must have
    // tensors and be neither an imatrix nor an adapter. splitCount plays no part, so this must
    // stay ahead of the model test.
    if (!imatrix && !adapter && tensorCount > 0 &&
        ((hasA && embeddingArchitectures.contains(a)) || (poolingType && *poolingType >= 1 && *poolingType <= 3))) {
        return GgufKind::embedding;
    }
    if (imatrix) return GgufKind::notRunnable;
    // What remains is a model only if it has tensors and is not split. An adapter, a file without
    // tensors or one with a split count of 3 ends as notRunnable.
    if (!adapter && tensorCount > 0 && (!splitCount || *splitCount <= 1)) return GgufKind::model;
    return GgufKind::notRunnable;
}

GgufInfo readGgufHeaderFrom(ModelFile& file) {
    // One buffer per worker thread: a scan reads thousands of headers one after another.
    thread_local std::vector<char> buffer;
    const qint64 wanted = std::min(file.length(), kGgufHeaderReadLimit);
    // The buffer only grows, so later files on the same thread reuse it. This works because
    // GgufInfo holds its own strings, not views into the buffer.
    if (static_cast<qint64>(buffer.size()) < wanted) buffer.resize(static_cast<size_t>(wanted));
    const qint64 got = file.read(buffer.data(), wanted);
    // Passes got, not the buffer size, so bytes left from an earlier, longer file are not parsed.
    return parseGgufHeader(QByteArrayView(buffer.data(), got));
}

// Opens and reads the file on the calling thread, which blocks until it is done.
GgufInfo readGgufHeaderNow(const QString& path) {
    ModelFile file(path);
    return readGgufHeaderFrom(file);
}

QCoro::Task<GgufInfo> readGgufHeader(QString path) {
    // The path is moved into the lambda, so the worker owns it and the caller's string need not
    // outlive the call.
    return onWorker([path = std::move(path)] { return readGgufHeaderNow(path); });
}

}  // namespace vorblen
