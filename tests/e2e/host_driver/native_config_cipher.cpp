/*
 * Turns configuration text into sealed files and back. The file's bare name serves as the label
 * for sealing and opening, so both sides must use the same name. All four coroutines go through
 * sealNow or openNow and await nothing, so each runs to its end without yielding.
 */
#include "tests/e2e/host_driver/native_config_cipher.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <atomic>

#include "app/bridge/native_exception.h"
#include "app/bridge/storage.h"
#include "app/core/durable_file.h"
#include "app/core/errors.h"

namespace vorblen {

namespace {

constexpr char kDamaged[] = "Unsupported or incomplete encrypted configuration";

// The library's "format:" (a damaged head) is the contract's FormatError; other failures pass.
template <typename Call>
std::string throughNative(Call call) {
    try {
        return call();
    } catch (const NativeException& error) {
        if (error.message().startsWith(QLatin1String("format"))) throw FormatError(QString::fromLatin1(kDamaged));
        throw;
    }
}

// Decodes to UTF-16 and encodes again, so a leading byte order mark, which the decoder drops by
// default, is missing from the result. A stray 0xFF byte sets hasError and throws.
std::string strictUtf8(const std::string& bytes, const QString& path) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (decoder.hasError()) throw FormatError(QStringLiteral("not UTF-8 text: ") + path);
    return text.toStdString();
}

std::atomic<quint64> g_temporaryCounter{0};

// The first call for settings.json gives settings.json.cc1.tmp. The counter keeps names distinct
// within the process, and the shared directory keeps both files on one file system.
QString temporaryBeside(const QString& path) {
    return path + QStringLiteral(".cc%1.tmp").arg(++g_temporaryCounter);
}

}  // namespace

std::string NativeConfigCipher::sealNow(const QString& label, const std::string& text) const {
    const std::string name = label.toStdString();
    return throughNative([&] { return sealFile({.key = m_key, .label = name, .plain = text}); });
}

std::string NativeConfigCipher::openNow(const QString& label, const std::string& bytes) const {
    // Unsealed bytes skip the library, and the label then serves only the error message.
    if (!isSealedFile(bytes)) return strictUtf8(bytes, label);
    const std::string name = label.toStdString();
    return throughNative([&] { return openFile({.key = m_key, .label = name, .sealed = bytes}); });
}

QCoro::Task<std::string> NativeConfigCipher::read(QString path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw FileSystemError(QStringLiteral("Cannot open file"), path);
    const QByteArray raw = file.readAll();
    file.close();
    const std::string bytes = raw.toStdString();
    const QString label = QFileInfo(path).fileName();
    const std::string text = openNow(label, bytes);
    if (sealedFileVersion(bytes) != 2) {
        // Older or plain: sealed again in place unless someone changed it meanwhile.
        try {
            // Sealing comes before the second read, which keeps the gap between comparing and
            // replacing short.
            const std::string sealed = sealNow(label, text);
            QFile again(path);
            // Compares raw bytes with those first read; a difference or a failed open skips the
            // rewrite, so a newer file is not overwritten with old text.
            if (again.open(QIODevice::ReadOnly) && again.readAll() == raw) {
                // Closed first because Windows may refuse to replace a file that is still open.
                again.close();
                writeFileReplacing(path, QByteArray::fromStdString(sealed), temporaryBeside(path));
            }
        } catch (const std::exception&) {
            // The file stays as it was; the next read tries again.
        }
    }
    // The text was obtained before the rewrite, so a skipped or failed rewrite does not affect the
    // caller.
    co_return text;
}

QCoro::Task<std::string> NativeConfigCipher::seal(QString label, std::string text) {
    co_return sealNow(label, text);
}

QCoro::Task<std::string> NativeConfigCipher::open(QString label, std::string bytes) {
    co_return openNow(label, bytes);
}

QCoro::Task<> NativeConfigCipher::write(QString path, std::string text) {
    // Sealing finishes before the disk is touched, so if it throws, the existing file is
    // unchanged. Unlike the rewrite in read, failures here reach the caller.
    const std::string sealed = sealNow(QFileInfo(path).fileName(), text);
    writeFileReplacing(path, QByteArray::fromStdString(sealed), temporaryBeside(path));
    co_return;
}

}  // namespace vorblen
