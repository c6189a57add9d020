/*
 * Seals and opens settings text with a key fetched for each operation, and reads and replaces the
 * files that hold it. The first bytes decide the path: plain bytes need no key, while sealed ones
 * wait for the key source and go to the native library. A read that finds an older form also seals
 * the text again and replaces the file, but a failure there never costs the caller the text. The
 * counter behind the temporary names is shared by all ciphers and has no lock.
 */
#include "app/store/config_cipher.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <utility>

#include "app/bridge/storage.h"
#include "app/core/durable_file.h"
#include "app/core/errors.h"
#include "app/store/key_vault.h"

namespace vorblen {

namespace {

constexpr std::string_view kMagicPrefix = "VBN";
constexpr size_t kShortestVersion1 = 32;
constexpr size_t kShortestVersion2 = 64;

uint64_t g_writeCounter = 0;

QString baseName(const QString& path) {
    return QFileInfo(path).fileName();
}

std::string checkedUtf8(std::string bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (decoder.hasError()) throw FormatError(QStringLiteral("Invalid UTF-8"));
    return bytes;
}

std::string readAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw FileSystemError(QStringLiteral("Cannot open file"), path);
    const QByteArray bytes = file.readAll();
    // readAll() has no failure result of its own; without this check a partly read file would pass
    // for the whole one.
    if (file.error() != QFileDevice::NoError) throw FileSystemError(QStringLiteral("Cannot read file"), path);
    return bytes.toStdString();
}

void writeAtomically(const QString& path, const std::string& bytes) {
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) throw FileSystemError(QStringLiteral("Cannot create folder"), folder);
    // A new number for each write keeps two writes of one file from sharing a temporary file: the
    // first uses ".cc1.tmp", the second ".cc2.tmp".
    const uint64_t n = ++g_writeCounter;
    writeFileReplacing(path, QByteArray::fromStdString(bytes),
                       path + QStringLiteral(".cc") + QString::number(n) + QStringLiteral(".tmp"));
}

}  // namespace

NativeConfigCipher::NativeConfigCipher(ConfigKeySource keySource) : m_keySource(std::move(keySource)) {}

// The length is tested before byte 3 is looked at, so a bare "VBN" throws and is not read past its
// end. "VBN2" with 63 bytes in all throws too: too short for version 2, and its digit is not '1'.
// Plain text must therefore not begin with "VBN".
int NativeConfigCipher::version(std::string_view bytes) {
    if (bytes.size() < 3 || bytes.substr(0, 3) != kMagicPrefix) return 0;
    if (bytes.size() >= kShortestVersion2 && bytes[3] == '2') return 2;
    if (bytes.size() >= kShortestVersion1 && bytes[3] == '1') return 1;
    throw FormatError(QStringLiteral("Unsupported or incomplete encrypted configuration"));
}

uint64_t NativeConfigCipher::writeCountForTesting() {
    return g_writeCounter;
}

QCoro::Task<std::string> NativeConfigCipher::open(QString label, std::string bytes) {
    if (version(bytes) == 0) co_return checkedUtf8(std::move(bytes));
    // A copy in the coroutine's frame, so that the source stays alive while its key is awaited,
    // whatever happens to the cipher.
    const ConfigKeySource source = m_keySource;
    auto keyRequest = source();
    const std::string key = co_await std::move(keyRequest);
    const std::string utf8Label = label.toStdString();
    co_return checkedUtf8(openFile({.key = key, .label = utf8Label, .sealed = bytes}));
}

// Without a key the text stays unsealed nowhere: settings hold keys of their own, so the key
// source's failure is the caller's.
QCoro::Task<std::string> NativeConfigCipher::seal(QString label, std::string text) {
    const ConfigKeySource source = m_keySource;
    auto keyRequest = source();
    const std::string key = co_await std::move(keyRequest);
    const std::string utf8Label = label.toStdString();
    co_return sealFile({.key = key, .label = utf8Label, .plain = text});
}

// The label comes from the file name, so a sealed file that is renamed no longer opens. seal() is
// called on this object after an await: the cipher must outlive a running read.
QCoro::Task<std::string> NativeConfigCipher::read(QString path) {
    const QString label = baseName(path);
    const std::string bytes = readAll(path);
    const int found = version(bytes);
    // Passes a copy, since the original bytes are compared with the file again before the upgrade.
    auto opening = open(label, bytes);
    const std::string text = co_await std::move(opening);
    if (found != 2) {
        try {
            auto sealing = seal(label, text);
            const std::string sealed = co_await std::move(sealing);
            // Never over a file that another write changed while the key was coming.
            if (version(sealed) == 2 && readAll(path) == bytes) writeAtomically(path, sealed);
        } catch (const std::exception& error) {
            qWarning("configuration cipher: %s stays in its old form: %s", qUtf8Printable(label), error.what());
        }
    }
    co_return text;
}

QCoro::Task<> NativeConfigCipher::write(QString path, std::string text) {
    auto sealing = seal(baseName(path), std::move(text));
    const std::string sealed = co_await std::move(sealing);
    // Reached only with sealed bytes in hand: a failed key or seal throws above and leaves the old
    // file untouched.
    writeAtomically(path, sealed);
}

std::shared_ptr<ConfigCipher> makeConfigCipher(AppScope& scope) {
    const std::shared_ptr<KeyVault> vault = scope.shared(keyVaultProvider);
    // The key source holds the vault weakly, so the cipher does not prolong the vault's life. Once
    // the vault is gone, each key request fails with StateError.
    const std::weak_ptr<KeyVault> weak = vault;
    return std::make_shared<NativeConfigCipher>([weak]() -> QCoro::Task<std::string> {
        const auto held = weak.lock();
        if (!held) throw StateError(QStringLiteral("key vault closed"));
        return held->configKey();
    });
}

}  // namespace vorblen
