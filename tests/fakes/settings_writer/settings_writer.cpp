// Saves settings.json in a folder through the host store, alternating between two records, until
// it is killed. Prints "ready" once the first save is on disk. Tests kill it at random moments and
// check that the file always opens and holds one of the two whole.
//
//   settings_writer <folder>
#include <QCoreApplication>
#include <QCoroTask>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "app/core/async/detach.h"
#include "app/host/host_store.h"
#include "tests/support/fake_config_cipher.h"
#include "tests/support/settings_records.h"

namespace {

QCoro::Task<> saveForever(vorblen::HostStore* store) {
    const vorblen::HostSettings records[] = {vorblen::test::firstWriterRecord(), vorblen::test::secondWriterRecord()};
    for (unsigned round = 0;; ++round) {
        auto saving = store->saveSettings(records[round % 2]);
        co_await std::move(saving);
        if (round == 0) {
            std::fputs("ready\n", stdout);
            std::fflush(stdout);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fputs("usage: settings_writer <folder>\n", stderr);
        return 2;
    }
    vorblen::HostStore store(QString::fromLocal8Bit(argv[1]), std::make_shared<vorblen::test::FakeConfigCipher>());
    QTimer::singleShot(0, &app, [&store] { vorblen::detach(saveForever(&store), QStringLiteral("settings writer")); });
    return app.exec();
}
