// The folder tools' reading against Debian's grep in the same run: folderExcerpts over a folder of
// 10,000 text files (it reads 1,500) and "search_files" over the same folder (it reads 3,000),
// each against `grep -Fic` over exactly the files that call read. Prints "figure NAME VALUE"
// lines; asserts only that the work was done.
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/chat/tools/folder_excerpts.h"
#include "app/chat/tools/folder_tools.h"
#include "app/chat/tools/testing/folder_trees.h"
#include "app/core/json_value.h"
#include "tests/support/child_process.h"
#include "tests/support/qt_loop.h"
#include "tests/support/temp_dir.h"

namespace vorblen {
namespace {

constexpr int kBenchFiles = 10'000;
constexpr int kBenchRounds = 3;

// About 2 KB of words in paragraphs; every file differs a little.
std::string benchText(int n) {
    static const char* const words[] = {"report",  "budget",   "plan", "review", "market", "growth", "team",
                                        "quarter", "forecast", "cost", "launch", "design", "river",  "stone"};
    std::string text;
    unsigned state = unsigned(n) * 2654435761u + 1;
    for (int paragraph = 0; paragraph < 6; ++paragraph) {
        for (int word = 0; word < 50; ++word) {
            state = state * 1103515245u + 12345u;
            text += words[(state >> 16) % (sizeof words / sizeof *words)];
            text += word % 12 == 11 ? ".\n" : " ";
        }
        text += "\n\n";
    }
    return text;
}

template <typename Work>
double fastestOf(Work work) {
    double best = 1e9;
    for (int round = 0; round < kBenchRounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        work();
        best = std::min(best, double(timer.nsecsElapsed()) / 1e9);
    }
    return best;
}

// grep over the files, counting the lines that hold the needle in any case.
double grepOver(const std::vector<FolderFile>& files, const std::string& needle) {
    std::vector<std::string> argv = {"grep", "-Fic", "--", needle};
    for (const FolderFile& file : files) argv.push_back(file.fullPath.toStdString());
    return fastestOf([&] {
        const test::ProcessResult result = test::run_process(argv);
        EXPECT_FALSE(result.out.empty());
    });
}

TEST(FolderBench, ExcerptsAndSearchAgainstGrep) {
    test::TempDir dir;
    const std::filesystem::path folder = dir.path() / "Bench";
    for (int n = 0; n < kBenchFiles; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "d%02d/f%05d.txt", n % 50, n);
        test::writeTextFile(folder / name, benchText(n));
    }
    const QStringList folders = {test::qtPathOf(folder)};
    const std::vector<FolderFile> excerptFiles = scanFolders(folders, kExcerptScanLimit);
    const std::vector<FolderFile> searchFiles = scanFolders(folders);
    ASSERT_EQ(excerptFiles.size(), std::size_t(kExcerptScanLimit));
    ASSERT_EQ(searchFiles.size(), std::size_t(kFolderScanLimit));

    std::size_t found = 0;
    const double excerpts = fastestOf([&] {
        found += test::runTask(folderExcerpts(folders, QStringLiteral("Where is the river forecast?"))).size();
    });
    const double grepExcerpts = grepOver(excerptFiles, "river");
    EXPECT_EQ(found, std::size_t(kBenchRounds * kExcerptCount));

    ChatTool search;
    for (ChatTool& tool : folderTools(folders)) {
        if (tool.name == QLatin1String("search_files")) search = tool;
    }
    // A needle no file holds: the search reads every file it scanned.
    QString answer;
    const double searching = fastestOf([&] {
        answer = test::runTask(search.run(Json{{"query", "Quarterly Summit"}}));
    });
    const double grepSearch = grepOver(searchFiles, "quarterly summit");
    EXPECT_EQ(answer, QStringLiteral("No matches."));

    std::printf("folder excerpts: 1500 of 10000 files, ours %.3f s, grep -Fic %.3f s\n", excerpts, grepExcerpts);
    std::printf("folder search: 3000 of 10000 files, ours %.3f s, grep -Fic %.3f s\n", searching, grepSearch);
    std::printf("figure folder_excerpts_ratio %.3f\nfigure folder_search_ratio %.3f\n", excerpts / grepExcerpts,
                searching / grepSearch);
}

}  // namespace
}  // namespace vorblen
