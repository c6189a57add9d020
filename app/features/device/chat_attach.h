// Files and pictures into the composer's pending message: read one at a time off the interface
// thread, refused by kind before any read, text cut to the message budget, pictures made ready
// for a vision model. A run reports through one short notice at its end. Main thread.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "app/chat/tools/file_text.h"
#include "app/core/conversation_record.h"
#include "app/core/pickers.h"
#include "app/ui/app_icons.h"

namespace vorblen {

class AppLocalizations;
class Composer;

inline constexpr qsizetype kAttachBudgetChars = 32000;
inline constexpr qsizetype kAttachFileChars = 16000;

// What one run took in and what it left out.
struct AttachOutcome {
    QStringList images;  // prepared JPEGs, base64
    std::vector<AttachedFile> files;
    QStringList failed;                 // base names, in pick order
    std::vector<UnreadableKind> kinds;  // the failures' kinds with a reason, each once, first seen first
    bool imagesRefused = false;
    bool limitReached = false;
};

// The text kept under the cap: before the last line break at or before the cap when that keeps at
// least 60 % of it, else exactly the first cap characters.
QString cutAttachmentText(const QString& text, qsizetype cap);

// Reads the paths in order into an outcome; budget is what the pending files leave of 32000.
QCoro::Task<AttachOutcome> readAttachments(QStringList paths, bool vision, qsizetype budget);

struct AttachNotice {
    QString text;
    AppIcon icon = AppIcon::info;
};

// The first notice that applies: failures, refused pictures, the limit; none when all went in.
std::optional<AttachNotice> attachNotice(const AppLocalizations& l10n, const AttachOutcome& outcome);

// The composer's attach: pick any files, read them, append to its pending lists, show the notice.
QCoro::Task<> attachToComposer(QPointer<Composer> composer, Pickers pickers, bool vision);

// Pictures from the gallery (or one from the camera) on touch platforms.
QCoro::Task<> addImageToComposer(QPointer<Composer> composer, Pickers pickers, bool vision, bool camera);

}  // namespace vorblen
