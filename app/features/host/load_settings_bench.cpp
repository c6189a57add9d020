// Opening the load settings dialog on a model with metadata and showing each of its six tabs,
// against opening a kit dialog with one label, in the same run. Prints "figure NAME VALUE" lines.

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "app/features/host/load_settings_dialog.h"
#include "app/host/host_controller.h"
#include "app/host/host_store.h"
#include "app/ui/app_dialog.h"
#include "tests/support/host_screens.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void drainDialogEvents() {
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
}

class LoadDialogBench : public test::HostScreensTest {};

TEST_F(LoadDialogBench, OpenAndSixTabsAgainstAPlainDialog) {
    LocalModel model;
    model.id = QStringLiteral("moe");
    model.name = QStringLiteral("Qwen3-30B-A3B-Instruct-2507-Q4_K_M");
    model.path = harness.dir.filePath(QStringLiteral("moe.gguf"));
    model.size = 18'556'682'240LL;
    ModelMeta meta;
    meta.blocks = 48;
    meta.ctx = 262144;
    meta.experts = 128;
    meta.expertsUsed = 8;
    model.meta = meta;
    QFile file(model.path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("GGUF");
    file.close();
    HostStore store(harness.dir.path(), harness.cipher);
    test::runTask(store.saveModels({model}));
    host();
    QWidget* parent = root({1100, 800});
    parent->show();
    drainDialogEvents();

    constexpr int kRuns = 15;
    std::vector<double> dialog;
    std::vector<double> plain;
    for (int run = 0; run < kRuns; ++run) {
        QElapsedTimer timer;
        timer.start();
        auto opening = showLoadSettings(parent, *harness.scope, model.id);
        drainDialogEvents();
        auto* shown = parent->findChild<LoadSettingsDialog*>();
        ASSERT_NE(shown, nullptr);
        for (LoadTab tab : kLoadTabs) {
            shown->selectTab(tab);
            drainDialogEvents();
        }
        dialog.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        QPointer<LoadSettingsDialog> guard(shown);
        // The last tab's focused field may keep Escape to itself; Cancel closes the dialog from anywhere.
        auto* cancel = shown->findChild<QPushButton*>(QStringLiteral("load-cancel"));
        ASSERT_NE(cancel, nullptr);
        QTest::mouseClick(cancel, Qt::LeftButton);
        test::runTask(std::move(opening));
        test::spinUntil([&] {
            drainDialogEvents();
            return guard.isNull();
        });

        timer.restart();
        auto simple = showAppDialog(parent, [](DialogRoute&) {
            return new AppDialog(
                {.title = QStringLiteral("Load settings"), .body = QStringLiteral("One label."), .actions = {}});
        });
        drainDialogEvents();
        plain.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        // A dialog without buttons holds no focus of its own: Escape goes to it directly.
        auto* plainDialog = parent->findChild<AppDialog*>();
        ASSERT_NE(plainDialog, nullptr);
        QTest::keyClick(plainDialog, Qt::Key_Escape);
        test::runTask(std::move(simple));
        drainDialogEvents();
    }
    const double opened = medianOf(dialog);
    const double base = medianOf(plain);
    std::printf("load-dialog open ms %.2f plain ms %.2f ratio %.2f\n", opened, base, opened / base);
    std::printf("figure load_dialog_ratio %.3f\n", opened / base);
}

}  // namespace
}  // namespace vorblen
