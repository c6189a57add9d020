/*
 * Checks how resolveCommand turns a command into the path of an executable file. A temporary
 * folder tree is filled by makeFile, and a table of commands is then resolved from a known current
 * folder, with PATH handed over in a map so that the machine's own setting does not decide the
 * outcome.
 */
#include "app/host/mcp/stdio_transport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vorblen {
namespace {

// Permissions are set outright, so the umask has no say in whether the file can be executed. A
// failed ASSERT leaves only this helper; the calling test goes on.
void makeFile(const QString& path, bool executable) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n");
    file.close();
    file.setPermissions(executable ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                   : QFile::ReadOwner | QFile::WriteOwner);
}

TEST(ResolveCommand, FindsTheFirstExecutableFileOnPath) {
    QTemporaryDir root;
    const QString first = root.filePath(QStringLiteral("first"));
    const QString second = root.filePath(QStringLiteral("with blank"));
    const QString here = root.filePath(QStringLiteral("here"));
    for (const QString& folder : {first, second, here}) ASSERT_TRUE(QDir().mkpath(folder));
    makeFile(first + QStringLiteral("/tool"), false);  // not executable: skipped
    makeFile(second + QStringLiteral("/tool"), true);
    ASSERT_TRUE(QDir().mkpath(first + QStringLiteral("/dir")));  // a folder is no command
    makeFile(second + QStringLiteral("/dir"), true);
    makeFile(here + QStringLiteral("/local"), true);
    makeFile(here + QStringLiteral("/sub"), true);
    // The current folder belongs to the whole process, so it is remembered here and put back at
    // the end, before the temporary tree is deleted.
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(here));

    struct Case {
        const char* name;
        QString command;
        QString path;
        std::optional<QString> found;
    };
    // The first folder holds two decoys, a tool without the execute bit and a folder named dir, so
    // both searches must go on to the second. The blank in that folder's name shows that only
    // colons separate entries.
    const QString both = first + u':' + second;
    const Case cases[] = {
        {"second folder, past a non-executable file", QStringLiteral("tool"), both, second + QStringLiteral("/tool")},
        {"empty entries skipped", QStringLiteral("tool"), QStringLiteral("::") + both + u':',
         second + QStringLiteral("/tool")},
        {"a folder is passed over", QStringLiteral("dir"), both, second + QStringLiteral("/dir")},
        {"a bare name is not looked up in the current folder", QStringLiteral("local"), both, std::nullopt},
        {"not even through an empty entry", QStringLiteral("local"), QStringLiteral(":") + both, std::nullopt},
        {"a path from the current folder", QStringLiteral("./local"), both, here + QStringLiteral("/local")},
        {"a path is never looked up on PATH", QStringLiteral("x/tool"), both, std::nullopt},
        {"an absolute path", second + QStringLiteral("/tool"), QString(), second + QStringLiteral("/tool")},
        {"a non-executable path", first + QStringLiteral("/tool"), both, std::nullopt},
        {"missing", QStringLiteral("nothing"), both, std::nullopt},
        {"empty command", QString(), both, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolveCommand(c.command, {{QStringLiteral("PATH"), c.path}}), c.found);
    }
    EXPECT_EQ(resolveCommand(QStringLiteral("tool"), {}), std::nullopt);  // no PATH at all
    QDir::setCurrent(previous);
}

}  // namespace
}  // namespace vorblen
