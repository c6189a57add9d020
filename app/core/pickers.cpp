#include "app/core/pickers.h"

#include <QApplication>
#include <QCoroFuture>
#include <QDir>
#include <QFileDialog>
#include <QPointer>
#include <QPromise>
#include <QUrl>
#include <filesystem>
#include <memory>
#include <system_error>

namespace vorblen {

namespace {

// The window a new dialog belongs to: the active one, but never a picker that has just closed
// (it is on its way out and would take the new dialog with it).
QWidget* dialogParent() {
    QWidget* window = QApplication::activeWindow();
    while (window && (!window->isVisible() || qobject_cast<QFileDialog*>(window))) {
        window = window->parentWidget() ? window->parentWidget()->window() : nullptr;
    }
    return window;
}

// Owns the dialog unless its parent window deletes it first.
class DialogHolder {
public:
    explicit DialogHolder(const QString& title) : m_dialog(new QFileDialog(dialogParent(), title)) {
        m_dialog->setWindowModality(Qt::WindowModal);
    }
    ~DialogHolder() {
        if (m_dialog) m_dialog->deleteLater();
    }
    DialogHolder(const DialogHolder&) = delete;
    DialogHolder& operator=(const DialogHolder&) = delete;
    QFileDialog* get() const { return m_dialog; }
    QFileDialog* operator->() const { return m_dialog; }

private:
    QPointer<QFileDialog> m_dialog;
};

// Opens the dialog and waits until it closes; answers whether it was accepted. The dialog may
// be deleted with its parent window while open: that counts as cancelled, so the wait is on a
// future of our own rather than on a signal that would then never come.
QCoro::Task<bool> accepted(QFileDialog* dialog) {
    QPointer<QFileDialog> guard(dialog);
    auto promise = std::make_shared<QPromise<int>>();
    QFuture<int> closed = promise->future();
    promise->start();
    const auto finish = [promise](int result) {
        if (promise->future().isFinished()) return;
        promise->addResult(result);
        promise->finish();
    };
    QObject::connect(dialog, &QDialog::finished, dialog, finish);
    QObject::connect(dialog, &QObject::destroyed, [finish] { finish(QDialog::Rejected); });
    dialog->open();
    const int result = co_await closed;
    co_return guard&& result == QDialog::Accepted;
}

}  // namespace

QCoro::Task<std::optional<QString>> pickDirectory(QString title) {
    DialogHolder dialog(title);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    if (!co_await accepted(dialog.get())) co_return std::nullopt;
    const QStringList chosen = dialog->selectedFiles();
    if (chosen.isEmpty()) co_return std::nullopt;
    co_await MacFileAccess::remember();
    co_return chosen.first();
}

QCoro::Task<std::optional<QString>> pickSaveFile(SaveFileRequest request) {
    DialogHolder dialog(request.title);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->selectFile(request.proposedName);
    if (!co_await accepted(dialog.get())) co_return std::nullopt;
    const QStringList chosen = dialog->selectedFiles();
    if (chosen.isEmpty()) co_return std::nullopt;
    co_return chosen.first();
}

QCoro::Task<QStringList> pickFilesToKeep(QStringList extensions, QString title, bool multiple) {
    DialogHolder dialog(title);
    dialog->setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    QStringList patterns;
    for (const QString& extension : extensions) patterns << QStringLiteral("*.") + extension;
    if (!patterns.isEmpty()) dialog->setNameFilter(patterns.join(QLatin1Char(' ')));
    if (!co_await accepted(dialog.get())) co_return QStringList{};
    QStringList paths;
    // Portal dialogs may answer with addresses that are no local files; those are dropped.
    for (const QUrl& url : dialog->selectedUrls()) {
        if (url.isLocalFile()) paths << url.toLocalFile();
        if (!multiple) break;
    }
    for (qsizetype i = 0; i < paths.size(); ++i) co_await MacFileAccess::remember();
    co_return paths;
}

QCoro::Task<std::optional<QStringList>> pickImages(QString title, bool camera) {
    if (camera) co_return std::nullopt;
    auto picking = pickFilesToKeep({QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                    QStringLiteral("webp"), QStringLiteral("gif"), QStringLiteral("bmp")},
                                   std::move(title), true);
    co_return co_await std::move(picking);
}

QCoro::Task<> MacFileAccess::remember() {
    co_return;
}

QCoro::Task<> MacFileAccess::restore() {
    co_return;
}

QString programToolDir(const QString& name) {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::canonical("/proc/self/exe", error);
    const QString folder =
        error ? QCoreApplication::applicationDirPath() : QString::fromStdString(executable.parent_path().string());
    return QDir(folder).filePath(name);
}

}  // namespace vorblen
