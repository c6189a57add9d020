// The built program on a real keyring (private session bus, gnome-keyring-daemon), offscreen:
// its first start makes the configuration key and marks it with a sealed "security.json", a second
// start reuses both, and a damaged key entry shows the load error and is left as it is.
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <chrono>

#include <gtest/gtest.h>

#include "app/core/secret_store.h"
#include "tests/support/child_process.h"
#include "tests/support/keyring_session.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using test::KeyringSession;

const QString kProgram = QStringLiteral(VORBLEN_PROGRAM);

std::optional<std::string> programLookup(const char* name) {
    const auto result = test::run_process({"secret-tool", "lookup", "user", name, "server", "Vorblen"});
    if (result.exit_code != 0) return std::nullopt;
    return result.out;
}

void programPlant(const char* name, const std::string& text) {
    const auto result = test::run_process({"secret-tool", "store", "--label=planted", "xdg:schema", "org.qt.keychain",
                                           "user", name, "server", "Vorblen", "type", "plaintext"},
                                          text);
    ASSERT_EQ(result.exit_code, 0) << result.err;
}

QString findSecurityFile(const KeyringSession& session) {
    QDirIterator files(QString::fromStdString(session.home().string()), {QStringLiteral("security.json")},
                       QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    return files.hasNext() ? files.next() : QString();
}

QByteArray bytesOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The program, offscreen, until `done` holds or it ends; then ended. Answers its output.
template <typename Done>
QString runProgramUntil(Done done) {
    QProcess program;
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(kProgram, {});
    EXPECT_TRUE(program.waitForStarted(10'000));
    QByteArray output;
    const bool reached = test::spinUntil([&] {
        output += program.readAll();
        return done(output) || program.state() == QProcess::NotRunning;
    });
    EXPECT_TRUE(reached) << output.toStdString();
    program.terminate();
    if (!program.waitForFinished(10'000)) {
        program.kill();
        program.waitForFinished(5'000);
    }
    return QString::fromUtf8(output + program.readAll());
}

TEST(VaultInTheProgram, TheFirstStartMakesTheKeyLaterStartsReuseItAndADamagedOneIsKept) {
    if (!QFileInfo::exists(kProgram)) GTEST_SKIP() << "the program is not built";
    KeyringSession session;

    runProgramUntil([&](const QByteArray&) { return !findSecurityFile(session).isEmpty(); });
    const QString file = findSecurityFile(session);
    ASSERT_FALSE(file.isEmpty());
    const QByteArray sealed = bytesOf(file);
    EXPECT_TRUE(sealed.startsWith("VBN2"));
    const auto keyText = programLookup("vorblen_config_key_v1");
    ASSERT_TRUE(keyText.has_value());
    const auto key = decodeSecretText(QString::fromStdString(*keyText));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->size(), 32u);

    // A second start: the file wins a tie with the copy, so nothing is written.
    const auto copy = programLookup("vorblen_security_config_v1");
    runProgramUntil([&](const QByteArray& output) { return output.contains("key vault: loaded"); });
    EXPECT_EQ(programLookup("vorblen_config_key_v1"), keyText);
    EXPECT_EQ(programLookup("vorblen_security_config_v1"), copy);
    EXPECT_EQ(bytesOf(file), sealed);

    programPlant("vorblen_config_key_v1", "not*base64");
    const QString output =
        runProgramUntil([&](const QByteArray& text) { return text.contains("key vault: cannot load"); });
    EXPECT_TRUE(output.contains(QStringLiteral("key damaged"))) << output.toStdString();
    EXPECT_EQ(programLookup("vorblen_config_key_v1"), std::optional<std::string>("not*base64"));
    EXPECT_EQ(bytesOf(file), sealed);
}

}  // namespace
}  // namespace vorblen
