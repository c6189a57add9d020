/*
 * Takes picked files and pictures into a composer. Each path passes cheap checks on size, image
 * support and kind, then a worker reads and prepares it, and the result lands in one AttachOutcome
 * that also collects failures and refusals. A PDF's bytes take a second awaited step before they
 * count as text. Text is cut to a budget shared with the files already pending. The two composer
 * coroutines hold a QPointer and check it again after each wait, since the widget can be destroyed
 * meanwhile. They turn the preparing state on after the pick and off before the closing notice.
 */
#include "app/features/device/chat_attach.h"

#include <QFileInfo>

#include "app/chat/tools/folder_tools.h"
#include "app/chat/tools/image_prep.h"
#include "app/core/async/worker_task.h"
#include "app/features/device/composer.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/toast.h"

namespace vorblen {

namespace {

// What the worker brings back for one file: the bytes (a PDF's, for the PDF service), the
// prepared picture or the extracted text, or why it failed.
struct ReadFile {
    // Set only when the read itself failed. A picture or text that could not be prepared leaves
    // this empty and result unset, so a caller has to check both.
    std::optional<UnreadableKind> failure;
    QByteArray bytes;
    std::optional<QString> result;
};

// Runs on the worker, so it touches no widget and reports a failed read as a value. For a PDF the
// bytes stay in place for the caller's second step; for the other kinds they are dropped once the
// result exists.
ReadFile readOnWorker(const QString& path, bool image, bool pdf) {
    ReadFile read;
    try {
        read.bytes = readRegularFile(path);
    } catch (const std::exception&) {
        // The binary kind has no reason text, so the notice will just name the file.
        read.failure = UnreadableKind::binary;
        return read;
    }
    // The read stops one byte past the limit, so a file that grew after the pick is caught here.
    if (read.bytes.size() > kFileTextMaxBytes) {
        read.failure = UnreadableKind::tooLarge;
        read.bytes.clear();
        return read;
    }
    if (image) {
        read.result = prepareImage(read.bytes);
        read.bytes.clear();
    } else if (!pdf) {
        read.result = extractFileText(path, read.bytes);
        read.bytes.clear();
    }
    return read;
}

// Empty for the two kinds without an explanation. fail() keeps these out of the kinds list, so the
// joined reasons get no stray blanks.
QString reasonOf(const AppLocalizations& l10n, UnreadableKind kind) {
    switch (kind) {
        case UnreadableKind::legacyOffice:
            return l10n.attachWhyLegacy();
        case UnreadableKind::audio:
            return l10n.attachWhyAudio();
        case UnreadableKind::video:
            return l10n.attachWhyVideo();
        case UnreadableKind::heic:
            return l10n.attachWhyHeic();
        case UnreadableKind::tooLarge:
            return l10n.attachWhyTooLarge();
        case UnreadableKind::empty:
        case UnreadableKind::binary:
            return {};
    }
    return {};
}

// Records each failed name, but a kind only once: old.doc, song.mp3 and older.doc give three names
// and two kinds, with legacyOffice first.
void fail(AttachOutcome& outcome, const QString& name, UnreadableKind kind) {
    outcome.failed << name;
    if (kind == UnreadableKind::binary || kind == UnreadableKind::empty) return;
    if (std::find(outcome.kinds.begin(), outcome.kinds.end(), kind) == outcome.kinds.end()) {
        outcome.kinds.push_back(kind);
    }
}

void showNotice(QWidget* context, const std::optional<AttachNotice>& notice) {
    if (notice) showToast(context, notice->text, notice->icon);
}

}  // namespace

QString cutAttachmentText(const QString& text, qsizetype cap) {
    if (text.size() <= cap) return text;
    // The search starts at index cap itself, so a break exactly there keeps cap characters. With
    // cap 16000, a break at 15000 keeps 15000; one at 9000 is below 9600 and the text is cut at
    // 16000 instead.
    const qsizetype lineBreak = text.lastIndexOf(u'\n', cap);
    if (lineBreak >= 0 && double(lineBreak) >= 0.6 * double(cap)) return text.first(lineBreak);
    return text.first(cap);
}

QCoro::Task<AttachOutcome> readAttachments(QStringList paths, bool vision, qsizetype budget) {
    AttachOutcome outcome;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        const QString name = info.fileName();
        const QString extension = extensionOf(path);
        // Only regular files are judged by size here; a missing path or a pipe goes on to the
        // read, which fails it by name.
        if (info.isFile() && info.size() > kFileTextMaxBytes) {
            fail(outcome, name, UnreadableKind::tooLarge);
            continue;
        }
        const bool image = extensionIn(kImageExtensions, extension);
        if (image && !vision) {
            outcome.imagesRefused = true;
            continue;
        }
        // Here binary means that the path alone gives no ground for refusal, so such a file is
        // read and its content decides.
        if (const UnreadableKind kind = unreadableKind(path); kind != UnreadableKind::binary) {
            fail(outcome, name, kind);
            continue;
        }
        const bool pdf = extensionIn(kPdfExtensions, extension);
        // Built before the co_await: GCC 12 frees a lambda written inside one twice.
        auto reading = onWorker([path, image, pdf] { return readOnWorker(path, image, pdf); });
        ReadFile read = co_await std::move(reading);
        if (read.failure) {
            fail(outcome, name, *read.failure);
            continue;
        }
        if (image) {
            if (!read.result) {
                fail(outcome, name, UnreadableKind::binary);
                continue;
            }
            outcome.images << *read.result;
            continue;
        }
        std::optional<QString> text = std::move(read.result);
        if (pdf) {
            // The bytes are moved out, so read.bytes must not be used after this line.
            auto extracting = readFileText(path, std::move(read.bytes));
            text = co_await std::move(extracting);
        }
        if (!text || text->trimmed().isEmpty()) {
            fail(outcome, name, UnreadableKind::binary);
            continue;
        }
        // Checked after the read, so an unreadable file is still named as failed when the budget
        // is spent. The budget can also start at zero or below when the pending files already fill
        // it.
        if (budget < 1) {
            outcome.limitReached = true;
            continue;
        }
        // With 27000 characters pending the budget is 5000: a text of 6000 is stored as 5000 with
        // chars 6000, which lets the chip show it as truncated, and the next file meets the limit.
        QString kept = cutAttachmentText(*text, std::min(budget, kAttachFileChars));
        budget -= kept.size();
        outcome.files.push_back({.name = name, .text = std::move(kept), .chars = text->size()});
    }
    co_return outcome;
}

std::optional<AttachNotice> attachNotice(const AppLocalizations& l10n, const AttachOutcome& outcome) {
    // Failures outrank refused pictures, and those outrank the limit, so a run with several
    // problems shows just the first of them.
    if (!outcome.failed.isEmpty()) {
        QString text = l10n.attachFailed(outcome.failed.join(QStringLiteral(", ")));
        QStringList reasons;
        for (const UnreadableKind kind : outcome.kinds) reasons << reasonOf(l10n, kind);
        if (!reasons.isEmpty()) text += QLatin1Char(' ') + reasons.join(QLatin1Char(' '));
        return AttachNotice{text, AppIcon::error};
    }
    if (outcome.imagesRefused) return AttachNotice{l10n.imageNotSupported(), AppIcon::info};
    if (outcome.limitReached) return AttachNotice{l10n.attachLimit(), AppIcon::info};
    return std::nullopt;
}

QCoro::Task<> attachToComposer(QPointer<Composer> composer, Pickers pickers, bool vision) {
    if (!composer) co_return;
    const QString title = L10nContext::l10n(composer).attachFiles();
    QStringList paths;
    try {
        auto picking = pickers.files(QStringList(), title, true);
        paths = co_await std::move(picking);
    } catch (const std::exception&) {
        // A picker that throws ends the run quietly, just like a cancelled pick.
        co_return;
    }
    if (paths.isEmpty() || !composer) co_return;
    qsizetype pending = 0;
    for (const AttachedFile& file : composer->files()) pending += file.text.size();
    composer->setPreparing(true);
    AttachOutcome outcome = co_await readAttachments(paths, vision, kAttachBudgetChars - pending);
    if (!composer) co_return;
    composer->setPreparing(false);
    for (QString& image : outcome.images) composer->addImage(std::move(image));
    for (AttachedFile& file : outcome.files) composer->addFile(std::move(file));
    showNotice(composer, attachNotice(L10nContext::l10n(composer), outcome));
}

QCoro::Task<> addImageToComposer(QPointer<Composer> composer, Pickers pickers, bool vision, bool camera) {
    if (!composer) co_return;
    const AppLocalizations& l10n = L10nContext::l10n(composer);
    if (!vision) {
        showToast(composer, l10n.imageNotSupported(), AppIcon::info);
        co_return;
    }
    // An unset value means the pick failed and earns an error toast; an empty list means nothing
    // was picked and ends quietly.
    std::optional<QStringList> paths;
    try {
        paths = co_await pickers.images(camera ? l10n.takePhoto() : l10n.addImage(), camera);
    } catch (const std::exception&) {
        paths = std::nullopt;
    }
    if (!composer) co_return;
    if (!paths) {
        showToast(composer, L10nContext::l10n(composer).imageFailed(), AppIcon::error);
        co_return;
    }
    if (paths->isEmpty()) co_return;
    composer->setPreparing(true);
    int failures = 0;
    for (const QString& path : *paths) {
        auto reading = onWorker([path] { return readOnWorker(path, true, false); });
        ReadFile read = co_await std::move(reading);
        if (!composer) co_return;
        // Covers both a failed read and a picture that could not be prepared. Good pictures are
        // added as they come, and the failures share one toast after the loop.
        if (read.result) {
            composer->addImage(*read.result);
        } else {
            ++failures;
        }
    }
    composer->setPreparing(false);
    if (failures > 0) showToast(composer, L10nContext::l10n(composer).imageFailed(), AppIcon::error);
}

}  // namespace vorblen
