/*
 * Seals text either in a simple masked layout or through the native library, as chosen at
 * construction. With fake sealing, write() goes through seal() and read() through open(), with the
 * file name as label, so held seals, key failures and the seal count apply to whole files too.
 * With native sealing, open(), read() and write() go to an inner cipher that asks back here for
 * the key, while seal() still runs here; native writes are therefore neither held nor counted.
 */
#include "tests/support/fake_config_cipher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <stdexcept>
#include <utility>

#include <sodium.h>

#include "app/bridge/native_lib.h"
#include "app/bridge/storage.h"
#include "app/core/durable_file.h"
#include "app/core/errors.h"
#include "app/store/config_cipher.h"

namespace vorblen::test {

namespace {

const std::string kMagic = "FAKESEAL\n";
constexpr char kMask = 0x5a;

// XOR with a fixed byte undoes itself, so the same function masks for sealedBytes() and unmasks
// for open().
std::string masked(std::string text) {
    for (char& c : text) c = static_cast<char>(c ^ kMask);
    return text;
}

bool isStrictUtf8(const std::string& bytes) {
    // Stateless makes a sequence cut off at the end count as an error. Decoding happens in the
    // conversion to QString, so hasError() means something only after text is built.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    return !decoder.hasError();
}

// An unkeyed hash brings key text of any length to the 32 bytes the native library takes; equal
// texts give equal keys.
std::string nativeKeyOf(const std::string& key) {
    std::string out(32, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), out.size(),
                       reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr, 0);
    return out;
}

}  // namespace

FakeConfigCipher::FakeConfigCipher(std::string key, Sealing sealing) : m_sealing(sealing) {
    setKey(std::move(key));
    if (m_sealing == Sealing::native) {
        // The key is fetched through this object on request, so setKey() and setKeyFailing() also
        // act on the inner cipher.
        m_native =
            std::make_unique<NativeConfigCipher>([this]() -> QCoro::Task<std::string> { return nativeKey(this); });
    }
}

FakeConfigCipher::~FakeConfigCipher() = default;

void FakeConfigCipher::setKey(std::string key) {
    m_key = std::move(key);
    m_nativeKey = nativeKeyOf(m_key);
}

QCoro::Task<std::string> FakeConfigCipher::nativeKey(const FakeConfigCipher* cipher) {
    cipher->checkKey();
    const std::string copy = cipher->m_nativeKey;
    co_return copy;
}

void FakeConfigCipher::checkKey() const {
    if (m_keyFailing) throw StateError(QStringLiteral("configuration key unavailable"));
}

std::string FakeConfigCipher::sealedBytes(const QString& label, const std::string& text) const {
    if (m_sealing == Sealing::native) {
        const std::string utf8Label = label.toStdString();
        return sealFile({.key = m_nativeKey, .label = utf8Label, .plain = text});
    }
    // Key "k", label "a.json" and text "hi" give "FAKESEAL\nk\na.json\n23". Key and label must
    // hold no newline, since open() splits at the first two after the magic; the masked text may
    // hold some.
    return kMagic + m_key + "\n" + label.toStdString() + "\n" + masked(text);
}

bool FakeConfigCipher::isSealed(const std::string& bytes) {
    // The native check waits for an initialised library, so fake sealing works without one.
    if (NativeLib::instance().isInitialized() && isSealedFile(bytes)) return true;
    return bytes.starts_with(kMagic);
}

void FakeConfigCipher::releaseSeals() {
    // The list is emptied before anyone is woken, so a seal that starts waiting during the loop
    // joins the next release and cannot disturb the iteration.
    auto held = std::exchange(m_held, {});
    for (auto& waiter : held) waiter.complete();
}

QCoro::Task<std::string> FakeConfigCipher::seal(QString label, std::string text) {
    if (m_holding) {
        // Taken before the wait, because the cipher may be destroyed meanwhile; after resuming, no
        // member may be touched until the token has been checked.
        const LivenessToken alive = m_guard.token();
        Completer<void> release;
        m_held.push_back(release);
        auto released = release.future();
        co_await std::move(released);
        if (!alive) throw StateError(QStringLiteral("cipher gone"));
    }
    // Checked after the wait, so a key that starts failing during the hold fails the held seals
    // too. Failed seals are not counted.
    checkKey();
    ++m_seals;
    co_return sealedBytes(label, text);
}

QCoro::Task<std::string> FakeConfigCipher::open(QString label, std::string bytes) {
    if (m_sealing == Sealing::native) {
        auto opening = m_native->open(std::move(label), std::move(bytes));
        co_return co_await std::move(opening);
    }
    // Plain text comes back unchanged and needs no key, so it still opens while the key is
    // failing.
    if (!isSealed(bytes)) {
        if (!isStrictUtf8(bytes)) throw FormatError(QStringLiteral("Invalid UTF-8"));
        co_return bytes;
    }
    checkKey();
    const size_t keyEnd = bytes.find('\n', kMagic.size());
    // Without this guard npos + 1 would wrap to 0 and the search would find the newline inside the
    // magic.
    const size_t labelEnd = keyEnd == std::string::npos ? keyEnd : bytes.find('\n', keyEnd + 1);
    if (labelEnd == std::string::npos)
        throw FormatError(QStringLiteral("Unsupported or incomplete encrypted configuration"));
    const std::string key = bytes.substr(kMagic.size(), keyEnd - kMagic.size());
    const std::string sealedLabel = bytes.substr(keyEnd + 1, labelEnd - keyEnd - 1);
    if (key != m_key || sealedLabel != label.toStdString()) throw std::runtime_error("seal:open failed");
    co_return masked(bytes.substr(labelEnd + 1));
}

void FakeConfigCipher::releaseReads() {
    auto held = std::exchange(m_heldReads, {});
    for (auto& waiter : held) waiter.complete();
}

QCoro::Task<std::string> FakeConfigCipher::read(QString path) {
    // The hold comes before the file is touched, in both sealing modes, so a held read sees what
    // was written while it waited.
    if (m_holdingReads) {
        const LivenessToken alive = m_guard.token();
        Completer<void> release;
        m_heldReads.push_back(release);
        auto released = release.future();
        co_await std::move(released);
        if (!alive) throw StateError(QStringLiteral("cipher gone"));
    }
    if (m_sealing == Sealing::native) {
        auto reading = m_native->read(std::move(path));
        co_return co_await std::move(reading);
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw FileSystemError(QStringLiteral("Cannot open file"), path);
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) throw FileSystemError(QStringLiteral("Cannot read file"), path);
    auto opened = open(QFileInfo(path).fileName(), bytes.toStdString());
    co_return co_await std::move(opened);
}

QCoro::Task<> FakeConfigCipher::write(QString path, std::string text) {
    if (m_sealing == Sealing::native) {
        auto writing = m_native->write(std::move(path), std::move(text));
        co_await std::move(writing);
        co_return;
    }
    auto sealing = seal(QFileInfo(path).fileName(), std::move(text));
    const std::string sealed = co_await std::move(sealing);
    // The folder is made only once sealing has succeeded, so a failing key leaves the disk as it
    // was.
    QDir().mkpath(QFileInfo(path).absolutePath());
    writeFileReplacing(path, QByteArray::fromStdString(sealed), path + QStringLiteral(".cc.tmp"));
}

}  // namespace vorblen::test
