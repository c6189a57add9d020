#include "tests/e2e/host_driver/native_config_cipher.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <atomic>
#include <cstring>

#include "app/bridge/native_lib.h"
#include "app/bridge/wire_reader.h"
#include "app/bridge/wire_writer.h"
#include "app/core/durable_file.h"
#include "app/core/errors.h"

namespace vorblen {

namespace {

// Positions in the native function table (1-based, in byte-wise order of the names).
constexpr int32_t kOpenFile = 36;
constexpr int32_t kSealFile = 46;
constexpr int32_t kSealedFileVersion = 48;

constexpr char kDamaged[] = "Unsupported or incomplete encrypted configuration";

// A synchronous table call; the success payload, or the library's error as an exception.
std::string callNative(int32_t function, const std::string& message) {
    NativeLib::instance().ensureInitialized();
    NativeBinding& binding = NativeLib::instance().binding();
    const auto capacity = static_cast<int32_t>(std::max<size_t>(8, message.size()));
    uint8_t* buffer = binding.vecU8New()(capacity);
    std::memcpy(buffer, message.data(), message.size());
    const VorblenSyncResult result =
        binding.dispatchSync()(function, buffer, capacity, static_cast<int32_t>(message.size()));
    const std::string answer(reinterpret_cast<const char*>(result.ptr), static_cast<size_t>(result.len));
    binding.freeSyncResult()(result);
    const ResultMessage parsed = readResultMessage(answer);
    if (parsed.action != ResultAction::success) {
        const QString text = QString::fromUtf8(parsed.payload.data(), static_cast<qsizetype>(parsed.payload.size()));
        if (text.startsWith(QLatin1String("format"))) throw FormatError(QString::fromLatin1(kDamaged));
        throw StateError(QStringLiteral("sealed file: ") + text);
    }
    return std::string(parsed.payload);
}

uint32_t sealedVersion(const std::string& bytes) {
    WireWriter args;
    args.bytes(bytes);
    return decodePayload<&WireReader::u32>(callNative(kSealedFileVersion, args.message()));
}

std::string strictUtf8(const std::string& bytes, const QString& path) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (decoder.hasError()) throw FormatError(QStringLiteral("not UTF-8 text: ") + path);
    return text.toStdString();
}

std::atomic<quint64> g_temporaryCounter{0};

QString temporaryBeside(const QString& path) {
    return path + QStringLiteral(".cc%1.tmp").arg(++g_temporaryCounter);
}

}  // namespace

std::string NativeConfigCipher::sealNow(const QString& label, const std::string& text) const {
    WireWriter args;
    args.bytes(m_key).text(label.toStdString()).bytes(text);
    return decodePayload<&WireReader::bytes>(callNative(kSealFile, args.message()));
}

std::string NativeConfigCipher::openNow(const QString& label, const std::string& bytes) const {
    if (sealedVersion(bytes) == 0) return strictUtf8(bytes, label);
    WireWriter args;
    args.bytes(m_key).text(label.toStdString()).bytes(bytes);
    return decodePayload<&WireReader::bytes>(callNative(kOpenFile, args.message()));
}

QCoro::Task<std::string> NativeConfigCipher::read(QString path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw FileSystemError(QStringLiteral("Cannot open file"), path);
    const QByteArray raw = file.readAll();
    file.close();
    const std::string bytes = raw.toStdString();
    const QString label = QFileInfo(path).fileName();
    const std::string text = openNow(label, bytes);
    if (sealedVersion(bytes) != 2) {
        // Older or plain: sealed again in place unless someone changed it meanwhile.
        try {
            const std::string sealed = sealNow(label, text);
            QFile again(path);
            if (again.open(QIODevice::ReadOnly) && again.readAll() == raw) {
                again.close();
                writeFileReplacing(path, QByteArray::fromStdString(sealed), temporaryBeside(path));
            }
        } catch (const std::exception&) {
            // The file stays as it was; the next read tries again.
        }
    }
    co_return text;
}

QCoro::Task<std::string> NativeConfigCipher::seal(QString label, std::string text) {
    co_return sealNow(label, text);
}

QCoro::Task<std::string> NativeConfigCipher::open(QString label, std::string bytes) {
    co_return openNow(label, bytes);
}

QCoro::Task<> NativeConfigCipher::write(QString path, std::string text) {
    const std::string sealed = sealNow(QFileInfo(path).fileName(), text);
    writeFileReplacing(path, QByteArray::fromStdString(sealed), temporaryBeside(path));
    co_return;
}

}  // namespace vorblen
