// A library entry for a model file that only has to exist: 4 KiB of filler in `folder`, named
// `name`.gguf, of the given kind.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include "app/models/local_model.h"

namespace vorblen::test {

inline LocalModel placeholderModel(const QString& folder, const QString& name, ModelKind kind) {
    const QString path = QDir(folder).filePath(name + QStringLiteral(".gguf"));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) file.write(QByteArray(4096, 'x'));
    LocalModel model;
    model.id = modelIdForPath(path);
    model.name = name;
    model.path = path;
    model.size = 4096;
    ModelMeta meta;
    meta.kind = kind;
    model.meta = meta;
    return model;
}

}  // namespace vorblen::test
