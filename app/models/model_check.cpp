/*
 * Decides from a file's name, size and header whether it can be used as a model, an image model or
 * a projector. The blocking functions do the work, and the coroutine versions hand the same call
 * to a worker thread. Only the language-model check says why a file was refused; the image check
 * answers none and the projector check false. Nothing is remembered about a file, so each call
 * that needs its header reads it again.
 */
#include "app/models/model_check.h"

#include <QFileInfo>
#include <QRegularExpression>

#include "app/core/async/worker_task.h"
#include "app/models/image_architecture.h"
#include "app/models/model_file.h"

namespace vorblen {

QString modelProblemName(ModelProblem problem) {
    switch (problem) {
        case ModelProblem::unreadable:
            return QStringLiteral("unreadable");
        case ModelProblem::notGguf:
            return QStringLiteral("notGguf");
        case ModelProblem::projector:
            return QStringLiteral("projector");
        case ModelProblem::split:
            return QStringLiteral("split");
        case ModelProblem::notRunnable:
            return QStringLiteral("notRunnable");
    }
    return {};
}

bool looksLikeSplitGguf(const QString& fileName) {
    // Matches only at the very end of the name: `\z`, unlike `$`, does not allow a trailing line
    // feed. The pattern is built once, on first use.
    static const QRegularExpression pattern(QStringLiteral("-\\d{5}-of-\\d{5}\\.gguf\\z"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern.match(fileName).hasMatch();
}

std::optional<QString> ggufImageArchitecture(const GgufInfo& info) {
    const std::optional<QString> fromTensors = imageArchitectureFromTensors(info.tensorNames);
    const bool newerFlux =
        fromTensors && (*fromTensors == QLatin1String("flux2") || *fromTensors == QLatin1String("flux2_klein") ||
                        *fromTensors == QLatin1String("flux3"));
    // A declared "flux" with "flux2" tensors gives "flux2", while a declared "sdxl" stands
    // whatever the tensors show.
    if (newerFlux && (!info.architecture || info.architecture->toLower().startsWith(QLatin1String("flux")))) {
        return fromTensors;
    }
    return info.architecture;
}

ModelCheck checkModelFileNow(const QString& path) {
    // The name is tested first, so a split part is reported as such without being opened, even if
    // it could not be read.
    if (looksLikeSplitGguf(QFileInfo(path).fileName())) return ModelRejected{ModelProblem::split};
    GgufInfo info;
    qint64 size = 0;
    try {
        // Size and header come from the same open file, so both describe one file even if the path
        // is replaced meanwhile.
        ModelFile file(path);
        size = file.length();
        info = readGgufHeaderFrom(file);
    } catch (const GgufFormatException&) {
        return ModelRejected{ModelProblem::notGguf};
    } catch (const FileSystemError&) {
        return ModelRejected{ModelProblem::unreadable};
    }
    switch (info.kind()) {
        case GgufKind::model:
        case GgufKind::image:
        case GgufKind::embedding:
            return ModelOk{std::move(info), size};
        case GgufKind::projector:
            return ModelRejected{ModelProblem::projector};
        case GgufKind::notRunnable:
            break;
    }
    // The header can reveal a split that the name hides: a count of 3 gives split, while 1 or no
    // count gives notRunnable.
    return ModelRejected{info.splitCount.value_or(0) >= 2 ? ModelProblem::split : ModelProblem::notRunnable};
}

std::optional<ImageModelFile> checkImageModelFileNow(const QString& path) {
    const QString extension = QFileInfo(path).suffix().toLower();
    const bool safetensors = extension == QLatin1String("safetensors") || extension == QLatin1String("sft");
    const bool ckpt = extension == QLatin1String("ckpt");
    if (!safetensors && !ckpt && extension != QLatin1String("gguf")) return std::nullopt;
    try {
        const qint64 size = fileLength(path);
        // Exactly 1,048,576 bytes is enough; one byte less is refused before any header is read.
        if (size < kMinImageModelSize) return std::nullopt;
        if (safetensors) return ImageModelFile{size, safetensorsImageArchitectureNow(path)};
        // A ckpt file is judged by extension and size alone, so its architecture stays unknown.
        if (ckpt) return ImageModelFile{size, std::nullopt};
        const GgufInfo info = readGgufHeaderNow(path);
        const GgufKind kind = info.kind();
        // Plain language-model and embedding headers pass as well, so the architecture returned
        // need not be that of an image model.
        if (kind == GgufKind::projector || kind == GgufKind::notRunnable) return std::nullopt;
        return ImageModelFile{size, ggufImageArchitecture(info)};
    } catch (const FileSystemError&) {
        return std::nullopt;
    } catch (const GgufFormatException&) {
        return std::nullopt;
    }
}

bool isProjectorFileNow(const QString& path) {
    try {
        return readGgufHeaderNow(path).kind() == GgufKind::projector;
    } catch (const std::exception&) {
        return false;
    }
}

QCoro::Task<ModelCheck> checkModelFile(QString path) {
    // This function is not a coroutine itself, so its parameter is gone once it returns; the
    // lambda has to own the path for the worker.
    return onWorker([path = std::move(path)] { return checkModelFileNow(path); });
}

QCoro::Task<std::optional<ImageModelFile>> checkImageModelFile(QString path) {
    return onWorker([path = std::move(path)] { return checkImageModelFileNow(path); });
}

QCoro::Task<bool> isProjectorFile(QString path) {
    return onWorker([path = std::move(path)] { return isProjectorFileNow(path); });
}

}  // namespace vorblen
