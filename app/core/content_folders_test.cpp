/*
 * Runs tree removal and the run scripts' folder functions against real files in a temporary
 * directory. The run script tests point XDG_RUNTIME_DIR at that directory, mostly through
 * RuntimeDir, so the path functions resolve inside it and no real run folder is touched. The
 * variable belongs to the whole process, so each change is undone before the next test reads it.
 */
#include "app/core/content_folders.h"

#include <QDir>
#include <QFile>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace vorblen {
namespace {

namespace fs = std::filesystem;

// Does not create parent folders, so the folder must exist before the call.
void touch(const fs::path& path) {
    std::ofstream(path) << "x";
}

QString qtPath(const fs::path& path) {
    return QString::fromStdString(path.string());
}

// Points XDG_RUNTIME_DIR at a folder of the test's own for its lifetime.
class RuntimeDir {
public:
    explicit RuntimeDir(const fs::path& path) {
        // Copied at once, since the setenv that follows may invalidate the pointer getenv
        // returned.
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) m_old = old;
        setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
    }
    ~RuntimeDir() {
        // A variable that was unset before is unset again, which is not the same as being set to
        // an empty text.
        if (m_old)
            setenv("XDG_RUNTIME_DIR", m_old->c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }

private:
    std::optional<std::string> m_old;
};

TEST(RemoveTree, RemovesLinksButNothingTheyPointAt) {
    test::TempDir dir;
    const fs::path outside = dir.file("outside");
    fs::create_directories(outside / "deep");
    touch(outside / "deep" / "kept.txt");
    touch(outside / "kept-too.txt");
    const fs::path tree = dir.file("tree");
    fs::create_directories(tree / "a" / "b");
    touch(tree / "a" / "b" / "file");
    touch(tree / ".hidden");
    fs::create_directory_symlink(outside, tree / "a" / "folder-link");
    fs::create_symlink(outside / "kept-too.txt", tree / "file-link");

    EXPECT_TRUE(removeTree(qtPath(tree)));
    // symlink_status does not follow links, so even a dangling link left at this path would count
    // as still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(outside / "deep" / "kept.txt"));
    EXPECT_TRUE(fs::exists(outside / "kept-too.txt"));

    EXPECT_TRUE(removeTree(qtPath(dir.file("never-there"))));
    // Here the link is the argument itself, not an entry met on the way down.
    fs::create_directory_symlink(outside, dir.file("top-link"));
    EXPECT_TRUE(removeTree(qtPath(dir.file("top-link"))));
    EXPECT_TRUE(fs::exists(outside / "deep" / "kept.txt"));
}

TEST(RunScripts, FolderIsPerUser) {
    test::TempDir dir;
    {
        RuntimeDir runtime(dir.path());
        EXPECT_EQ(runScriptsFolderPath(), qtPath(dir.file("vorblen-run")));
    }
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // RuntimeDir can only set the variable, so the unset case saves and restores it by hand. A
    // failed EXPECT does not leave the test, so the restore is still reached.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(runScriptsFolderPath(), QDir(QDir::tempPath()).filePath(QStringLiteral("vorblen-run-%1").arg(getuid())));
    if (saved) setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
}

TEST(RunScripts, PreparedPrivateAndCleanedWithItsContents) {
    test::TempDir dir;
    RuntimeDir runtime(dir.path());
    const fs::path folder = dir.file("vorblen-run");
    fs::create_directory(folder);
    // Starts wider than allowed: the call has to narrow an existing 0755 folder to 0700, not
    // refuse it.
    chmod(folder.c_str(), 0755);

    EXPECT_EQ(prepareRunScriptsFolder(), qtPath(folder));
    struct stat info {};
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    fs::create_directories(folder / "session-1");
    touch(folder / "session-1" / "run.sh");
    cleanRunScripts();
    EXPECT_FALSE(fs::exists(folder));
    cleanRunScripts();  // nothing there: no failure
    // The folder is gone by now, so this call takes the path that creates it.
    EXPECT_EQ(prepareRunScriptsFolder(), qtPath(folder));
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST(RunScripts, LinkInItsPlaceIsNeitherUsedNorFollowed) {
    test::TempDir dir;
    RuntimeDir runtime(dir.path());
    const fs::path victim = dir.file("someone-elses");
    fs::create_directory(victim);
    touch(victim / "precious");
    fs::create_directory_symlink(victim, dir.file("vorblen-run"));

    // The link leads to a real folder of the same user, so a check that followed it would accept
    // it.
    EXPECT_THROW(prepareRunScriptsFolder(), StateError);
    cleanRunScripts();
    // The link itself stays too, unlike with removeTree, which removes a link it is given.
    EXPECT_TRUE(fs::is_symlink(dir.file("vorblen-run")));
    EXPECT_TRUE(fs::exists(victim / "precious"));
}

}  // namespace
}  // namespace vorblen
