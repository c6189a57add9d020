// Attaching ten files (32,000 characters in all, a 20 MB PDF among them) against an idle loop in
// the same run, and the model sheet with 200 models from opening to its first paint.
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <cstdio>

#include <gtest/gtest.h>

#include "app/chat/tools/testing/folder_trees.h"
#include "app/core/pickers.h"
#include "app/features/device/chat_attach.h"
#include "app/features/device/composer.h"
#include "app/features/device/host_title.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "tests/support/loop_stall_probe.h"
#include "tests/support/qt_loop.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace vorblen {
namespace {

// Notes the first paint of a widget of the given name anywhere below the watched window.
class FirstPaint : public QObject {
public:
    // Installed on the application object, the filter sees the events of widgets that do not exist
    // yet, so it can be set up before the sheet is built.
    explicit FirstPaint(QString name) : m_name(std::move(name)) { qApp->installEventFilter(this); }
    ~FirstPaint() override { qApp->removeEventFilter(this); }
    bool seen = false;

protected:
    // Latches on the first match and returns false, so the paint still reaches its widget and the
    // measured work is unchanged.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!seen && event->type() == QEvent::Paint && watched->objectName() == m_name) seen = true;
        return false;
    }

private:
    QString m_name;
};

// Prints figures and sets no time threshold; the assertions only make sure that the measured work
// really took place.
TEST(ChatAttachBench, TenFilesWithALargePdfAndTheModelSheet) {
    installAppStyle();
    QWidget root;
    root.resize(900, 700);
    setThemeScope(&root, buildAppTheme(Brightness::light, false));
    setMotionScope(&root, true);
    setLocalizationScope(&root, AppLocale::fromTag(QStringLiteral("en")));
    setOverlayHost(&root);
    auto* composer = new Composer(&root);
    composer->setGeometry(20, 500, 860, 180);
    root.show();

    test::TempDir dir;
    QStringList paths;
    // Each text has 3201 characters with its newline, 28,809 for the nine. That leaves 3191 of the
    // 32,000 budget for the PDF's short text, so all ten fit.
    for (int i = 0; i < 9; ++i) {
        const std::string name = "part" + std::to_string(i) + ".txt";
        test::writeTextFile(dir.file(name), std::string(3200, char('a' + i)) + "\n");
        paths << QString::fromStdString(dir.file(name).string());
    }
    test::writeTextFile(dir.file("large.pdf"), test::minimalPdf("Quarterly numbers", 20'000'000));
    paths << QString::fromStdString(dir.file("large.pdf").string());
    Pickers pickers;
    pickers.files = [paths](QStringList, QString, bool) -> QCoro::Task<QStringList> { co_return paths; };

    // The idle loop is measured first, with the same window showing, as the baseline for the
    // ratio.
    const double idleMs = test::LoopStallProbe::during([] { test::spinFor(std::chrono::milliseconds(500)); });
    const double attachMs =
        test::LoopStallProbe::during([&] { test::runTask(attachToComposer(composer, pickers, false)); });
    // Without all ten files attached the stall figure would describe less work than it claims.
    ASSERT_EQ(composer->files().size(), 10u);

    ModelMenuLists lists;
    for (int i = 0; i < 200; ++i) {
        lists.text.push_back({QStringLiteral("m%1").arg(i), QStringLiteral("Model number %1").arg(i), i % 3 == 0});
    }
    lists.currentText = QStringLiteral("m0");
    // The filter must be in place before the sheet opens, or the first paint could be missed.
    FirstPaint painted(QStringLiteral("model-option-m0"));
    QElapsedTimer clock;
    clock.start();
    // The clock already runs, so building the 200 rows counts as well as the wait for the paint.
    auto sheet = showModelSheet(&root, lists);
    ASSERT_TRUE(test::spinUntil([&] { return painted.seen; }));
    const double sheetMs = double(clock.nsecsElapsed()) / 1e6;

    // The floor of 0.001 ms keeps an idle reading of zero from dividing by zero.
    const double ratio = attachMs / std::max(idleMs, 0.001);
    std::printf("figure attach_stall_ms %.3f\n", attachMs);
    std::printf("figure attach_idle_ms %.3f\n", idleMs);
    std::printf("figure attach_stall_ratio %.3f\n", ratio);
    std::printf("figure model_sheet_ms %.3f\n", sheetMs);
    std::printf("attach stall ms %.3f idle ms %.3f ratio %.3f sheet ms %.3f\n", attachMs, idleMs, ratio, sheetMs);
    root.close();
}

}  // namespace
}  // namespace vorblen
