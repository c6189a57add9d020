// A child saving settings.json in a loop, killed at random moments: the file must always open and
// hold one of the two records it alternates between, whole.
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "app/host/host_settings.h"
#include "tests/support/fake_config_cipher.h"
#include "tests/support/qt_loop.h"
#include "tests/support/settings_records.h"

namespace vorblen {
namespace {

TEST(HostStoreKilled, SettingsAreAlwaysOneWholeRecord) {
    const char* writer = std::getenv("VORBLEN_SETTINGS_WRITER");
    ASSERT_TRUE(writer && *writer) << "VORBLEN_SETTINGS_WRITER is not set";
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("settings.json"));
    test::FakeConfigCipher cipher;
    const HostSettings first = test::firstWriterRecord();
    const HostSettings second = test::secondWriterRecord();
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pauseMicros(0, 30'000);

    int firstSeen = 0;
    int secondSeen = 0;
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        QProcess child;
        child.start(QString::fromLocal8Bit(writer), {dir.path()});
        // No deadline of our own: a loaded machine may take long to start the writer and let it
        // save once; a writer that dies first ends the wait, and one that hangs meets the test's.
        ASSERT_TRUE(child.waitForStarted(-1));
        ASSERT_TRUE(child.waitForReadyRead(-1)) << child.readAllStandardError().toStdString();
        ::usleep(static_cast<useconds_t>(pauseMicros(random)));
        ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
        ASSERT_TRUE(child.waitForFinished(-1));

        const std::string text = test::runTask(cipher.read(file));
        const Json json = Json::parse(text, nullptr, false);
        ASSERT_TRUE(json.is_object()) << text;
        const HostSettings found = HostSettings::fromJson(json);
        EXPECT_TRUE(found == first || found == second);
        firstSeen += found == first;
        secondSeen += found == second;
    }
    std::printf("after 50 kills: first record %d times, second %d times\n", firstSeen, secondSeen);
}

}  // namespace
}  // namespace vorblen
