// The checks that decide whether a file may enter the library as a language or embedding model,
// as an image model, or only as a vision projector. Ordinary bad files are results, never
// exceptions: unreadable, foreign or malformed files become a rejection, none or false. Only
// failures other than file-system and header-format errors reach the caller. The *Now functions
// block (worker threads, scans); the others do the same work on a worker thread.
#pragma once

#include <QCoroTask>
#include <QString>
#include <optional>
#include <variant>

#include "app/models/gguf_header.h"

namespace vorblen {

inline constexpr qint64 kMinImageModelSize = 1'048'576;

enum class ModelProblem { unreadable, notGguf, projector, split, notRunnable };

QString modelProblemName(ModelProblem problem);

struct ModelOk {
    GgufInfo info;
    qint64 size = 0;
};

struct ModelRejected {
    ModelProblem problem;
};

using ModelCheck = std::variant<ModelOk, ModelRejected>;

struct ImageModelFile {
    qint64 size = 0;
    std::optional<QString> architecture;
    bool operator==(const ImageModelFile&) const = default;
};

// A file name that says it is one part of a split model: "-00001-of-00003.gguf", any case.
bool looksLikeSplitGguf(const QString& fileName);

// The architecture stored for a GGUF: the declared one, unless the tensors show one of the newer
// Flux families and nothing or a Flux name was declared.
std::optional<QString> ggufImageArchitecture(const GgufInfo& info);

ModelCheck checkModelFileNow(const QString& path);
std::optional<ImageModelFile> checkImageModelFileNow(const QString& path);
bool isProjectorFileNow(const QString& path);

QCoro::Task<ModelCheck> checkModelFile(QString path);
QCoro::Task<std::optional<ImageModelFile>> checkImageModelFile(QString path);
QCoro::Task<bool> isProjectorFile(QString path);

}  // namespace vorblen
