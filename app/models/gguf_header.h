// GGUF header reading: the few metadata values and tensor names the host uses to tell language,
// embedding and image models, vision projectors and files that are no runnable model apart,
// without loading the model. Only the first MiB of a file is ever read and at most 256 metadata
// pairs and 8192 tensor names are examined; a header that runs past what was read is not an error,
// the values beyond the cut are simply absent. Parsing is pure and may run on any thread;
// readGgufHeader does its file work on a worker thread.
#pragma once

#include <QByteArrayView>
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <optional>

#include "app/core/errors.h"

namespace vorblen {

inline constexpr qint64 kGgufHeaderReadLimit = 1'048'576;

enum class GgufKind { model, projector, notRunnable, image, embedding };

QString ggufKindName(GgufKind kind);

// Optional values are absent when the header lacks them or they are out of bounds.
struct GgufInfo {
    qint64 tensorCount = 0;                              // at most 1,000,000
    std::optional<QString> architecture;                 // general.architecture, cleaned, <= 64
    std::optional<QString> type;                         // general.type, cleaned, <= 32
    std::optional<qint64> splitCount;                    // split.count when stored as an integer
    std::optional<qint64> blockCount;                    // 0..4096
    std::optional<qint64> contextLength;                 // 0..16,777,216
    std::optional<qint64> expertCount;                   // 0..4096
    std::optional<qint64> expertUsedCount;               // 0..4096
    std::optional<qint64> nextnPredictLayers;            // 0..64
    std::optional<QString> sizeLabel;                    // general.size_label, cleaned, <= 32
    std::optional<qint64> poolingType;                   // 0..16
    QStringList tensorNames;                             // at most 8192; empty when not read
    std::optional<qint64> fileType;                      // general.file_type, 0..4096
    std::optional<qint64> embeddingLengthPerLayerInput;  // 0..1,048,576
    bool hasLookupTables = false;                        // a key with ".engram." was seen

    GgufKind kind() const;
};

// The header is not a usable GGUF; the message is one of the reader's fixed texts.
class GgufFormatException : public AppError {
public:
    explicit GgufFormatException(QString message)
        : AppError(QStringLiteral("GgufFormatException: "), std::move(message)) {}
};

bool hasGgufMagic(QByteArrayView bytes);

// Throws GgufFormatException; never reads outside `bytes`.
GgufInfo parseGgufHeader(QByteArrayView bytes);

class ModelFile;

// Reads min(length, 1 MiB) and parses it. Blocking; throws FileSystemError or GgufFormatException.
GgufInfo readGgufHeaderNow(const QString& path);
GgufInfo readGgufHeaderFrom(ModelFile& file);

QCoro::Task<GgufInfo> readGgufHeader(QString path);

}  // namespace vorblen
