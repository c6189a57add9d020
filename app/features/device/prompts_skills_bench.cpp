// Importing a 9.5 MiB ZIP skill through the skills page (chunked read and import off the main
// thread; the import takes at most 10 MiB of content, so no larger skill imports): the loop's longest stall while it
// runs against an idle loop's over the same time, in the same run; and the prompts page with 200 prompts from its
// construction to its first paint. Medians of 3; prints "skills-import stall ms S idle ms I ratio R prompts ms P".
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdio>

#include "app/chat/tools/skill_library.h"
#include "app/chat/tools/tool_kit.h"
#include "app/core/pickers.h"
#include "app/features/device/prompts_page.h"
#include "app/features/device/skills_page.h"
#include "app/features/device/testing/page_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/loop_stall_probe.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::spinUntil;

constexpr int kImportRounds = 3;

double medianMs(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

class PromptsSkillsBench : public test::DevicePageFixture {
protected:
    PromptsSkillsBench() {
        auto pickers = std::make_shared<Pickers>();
        pickers->files = [this](QStringList, QString, bool) -> QCoro::Task<QStringList> { co_return zipAnswer; };
        scope.overrideWithValue(pickersProvider, pickers);
        scope.overrideWithValue(skillsDirectoryProvider, std::make_shared<QString>(skills.path()));
        scope.overrideWith(chatToolKitProvider,
                           [](AppScope& s) { return std::make_shared<ChatToolKit>(realChatToolKit(s)); });
        start();
    }
    ~PromptsSkillsBench() override { stop(); }

    QTemporaryDir source;
    QTemporaryDir skills;
    QStringList zipAnswer;
};

TEST_F(PromptsSkillsBench, SkillImportStallAgainstIdleAndPromptsFirstPaint) {
    // A stored (uncompressed) archive just under the import's content limit: its reading is the work.
    const std::string folder = source.path().toStdString();
    const test::ProcessResult made = test::run_process(
        {"/bin/sh", "-c",
         "cd '" + folder +
             "' && mkdir -p Big/ref && printf -- '---\\nname: Big\\ndescription: Large.\\n---\\nUse it.\\n' "
             "> Big/SKILL.md && head -c 9961472 /dev/urandom > Big/ref/data.bin && zip -q -0 -r big.zip Big"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    zipAnswer = {source.filePath(QStringLiteral("big.zip"))};
    ASSERT_LE(QFileInfo(zipAnswer.front()).size(), kSkillZipLimit);

    openSkillsPage(home, scope);
    auto* page = root.findChild<SkillsPage*>();
    ASSERT_TRUE(page);
    QApplication::processEvents();
    auto* zip = page->findChild<QPushButton*>(QStringLiteral("skill-import-zip"));
    std::vector<double> stalls, idles;
    for (int round = 0; round < kImportRounds; ++round) {
        QElapsedTimer took;
        took.start();
        stalls.push_back(test::LoopStallProbe::during([&] {
            QTest::mouseClick(zip, Qt::LeftButton);
            EXPECT_TRUE(spinUntil([&] { return !page->importing(); }, 120s));
        }));
        const auto spent = std::chrono::milliseconds(took.elapsed());
        ASSERT_EQ(toastText(), test::englishTexts().skillImported(QStringLiteral("Big")));
        ASSERT_FALSE(chat().state().skills.empty());
        idles.push_back(test::LoopStallProbe::during([&] { test::spinFor(spent); }));
    }
    popPage(page);

    DeviceState many;
    many.promptsLoaded = true;
    for (int i = 0; i < 200; ++i) {
        SharedPrompt prompt;
        prompt.id = QStringLiteral("p-%1").arg(i, 16, 10, QLatin1Char('0'));
        prompt.name = QStringLiteral("Prompt %1").arg(i);
        prompt.description = i % 2 ? QStringLiteral("Reads a diff and lists what to fix first.") : QString();
        prompt.system = QStringLiteral("Be helpful.");
        prompt.updatedBy = QStringLiteral("Laptop");
        prompt.updatedAt = QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC);
        many.prompts << prompt;
    }
    std::vector<double> opens;
    for (int round = 0; round < kImportRounds; ++round) {
        QElapsedTimer took;
        took.start();
        auto* prompts = new PromptsPage(scope, {}, home);
        pushPage(home, prompts);
        prompts->render(many);
        root.repaint();
        opens.push_back(static_cast<double>(took.nsecsElapsed()) / 1e6);
        EXPECT_TRUE(prompts->findChild<QWidget*>(QStringLiteral("prompt-p-0000000000000199")));
        popPage(prompts);
        QApplication::processEvents();
    }
    const double stall = medianMs(stalls);
    const double idle = medianMs(idles);
    std::printf("skills-import stall ms %.1f idle ms %.1f ratio %.2f prompts ms %.1f\n", stall, idle,
                stall / std::max(idle, 0.1), medianMs(opens));
}

}  // namespace
}  // namespace vorblen
