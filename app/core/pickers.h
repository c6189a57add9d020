// One place for the screens to pick folders and files, and to find the tool folders beside the
// program. The dialogs are opened window-modal with open() and awaited: no nested event loop.
// Remembering file-access grants (MacFileAccess) matters only on platforms that ask for it; here
// it does nothing.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "app/core/app_scope.h"

namespace vorblen {

// The chosen folder, or none when the user cancels.
QCoro::Task<std::optional<QString>> pickDirectory(QString title);

// Local paths of the chosen files, in the dialog's order; empty when the user cancels.
// Extensions are given without dots ("gguf").
QCoro::Task<QStringList> pickFilesToKeep(QStringList extensions, QString title, bool multiple = false);

// What a save dialog asks with.
struct SaveFileRequest {
    QString title;
    QString proposedName;  // the file name offered first, in the last folder used
};

// The chosen location, or none when the user cancels. The dialog asks before replacing a file.
QCoro::Task<std::optional<QString>> pickSaveFile(SaveFileRequest request);

// Pictures to attach: several from the gallery, or one photo from the camera on platforms that
// have one; none when the picker fails, empty when the user cancels. Here the gallery is the file
// dialog over picture types, and there is no camera.
QCoro::Task<std::optional<QStringList>> pickImages(QString title, bool camera);

// The dialogs as the screens reach them, so that a test can answer a path or cancel.
struct Pickers {
    std::function<QCoro::Task<std::optional<QString>>(QString title)> directory = pickDirectory;
    std::function<QCoro::Task<QStringList>(QStringList extensions, QString title, bool multiple)> files =
        pickFilesToKeep;
    std::function<QCoro::Task<std::optional<QString>>(SaveFileRequest request)> saveFile = pickSaveFile;
    std::function<QCoro::Task<std::optional<QStringList>>(QString title, bool camera)> images = pickImages;
};

inline const Provider<Pickers> pickersProvider{"pickers", [](AppScope&) { return std::make_shared<Pickers>(); }};

struct MacFileAccess {
    static QCoro::Task<> remember();
    static QCoro::Task<> restore();
};

// The named folder in the folder of the running executable, its links resolved.
QString programToolDir(const QString& name);

}  // namespace vorblen
