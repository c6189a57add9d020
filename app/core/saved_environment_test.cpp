/*
 * Tests the lookup over files in a temporary folder, the line parser on its own, and the provider
 * with its default places. The fixture writes user and system files and passes their paths and a
 * made-up process environment to savedEnvironmentVariableIn(), so those tests do not depend on the
 * machine's settings. Only the provider test changes the real process environment.
 */
#include "app/core/saved_environment.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

class SavedEnvironment : public ::testing::Test {
protected:
    // The environment.d folder must exist before userFile() can create files in it. HOME is the
    // one variable inserted here, so other names count as unknown during expansion.
    SavedEnvironment() {
        QDir().mkpath(m_dir.filePath(QStringLiteral("environment.d")));
        m_env.insert(QStringLiteral("HOME"), QStringLiteral("/home/ada"));
    }
    void userFile(const QString& name, const QByteArray& text) { write(QStringLiteral("environment.d/") + name, text); }
    void systemFile(const QByteArray& text) { write(QStringLiteral("environment"), text); }
    std::optional<QString> lookup(const QString& name) const {
        return savedEnvironmentVariableIn(
            name, {m_dir.filePath(QStringLiteral("environment.d")), m_dir.filePath(QStringLiteral("environment"))},
            m_env);
    }

    QTemporaryDir m_dir;
    QProcessEnvironment m_env;

private:
    void write(const QString& relative, const QByteArray& text) {
        QFile file(m_dir.filePath(relative));
        // A failed ASSERT leaves this helper only; the calling test goes on, with the failure
        // recorded.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
};

TEST_F(SavedEnvironment, TheUsersFilesWinOverTheSystemFileAndTheLaterFileWins) {
    systemFile("OLLAMA_MODELS=/srv/models\nOTHER=/srv/other\n");
    // The late file is written first, so the result shows that names decide the order, not
    // creation. Within 10-early.conf the second line wins, but 20-late.conf then replaces it.
    userFile(QStringLiteral("20-late.conf"), "OLLAMA_MODELS=/late\n");
    userFile(QStringLiteral("10-early.conf"), "OLLAMA_MODELS=/early\nOLLAMA_MODELS=/early-again\n");
    // Sorts after the others and would win if the folder listing did not take *.conf files only.
    userFile(QStringLiteral("30-ignored.txt"), "OLLAMA_MODELS=/not-a-conf-file\n");
    EXPECT_EQ(lookup(QStringLiteral("OLLAMA_MODELS")), QStringLiteral("/late"));
    EXPECT_EQ(lookup(QStringLiteral("OTHER")), QStringLiteral("/srv/other"));
    EXPECT_EQ(lookup(QStringLiteral("ABSENT")), std::nullopt);
}

TEST_F(SavedEnvironment, ExpandsReferencesFromTheProcessEnvironment) {
    userFile(QStringLiteral("models.conf"),
             "BRACED=${HOME}/models\n"
             "BARE=$HOME/models\n"
             "UNKNOWN=${NOT_SET}/x:$ALSO_NOT_SET\n"
             "CASE=${home}/x\n");
    EXPECT_EQ(lookup(QStringLiteral("BRACED")), QStringLiteral("/home/ada/models"));
    EXPECT_EQ(lookup(QStringLiteral("BARE")), QStringLiteral("/home/ada/models"));
    // Unknown names stay exactly as written, in both the braced and the bare form.
    EXPECT_EQ(lookup(QStringLiteral("UNKNOWN")), QStringLiteral("${NOT_SET}/x:$ALSO_NOT_SET"));
    EXPECT_EQ(lookup(QStringLiteral("CASE")), QStringLiteral("${home}/x"));  // names are case-sensitive here
}

TEST_F(SavedEnvironment, BlankValuesReadAsNoneAndFallThrough) {
    // Covers spaces only, nothing at all, and spaces kept by quotes: the quoted value survives
    // unquoting as two spaces and is dropped by the later blank check. FALLS is blank here but set
    // in the system file, which must then supply it.
    userFile(QStringLiteral("a.conf"), "BLANK=   \nEMPTY=\nQUOTED_BLANK=\"  \"\nFALLS=\n");
    systemFile("FALLS=/from/system\n");
    EXPECT_EQ(lookup(QStringLiteral("BLANK")), std::nullopt);
    EXPECT_EQ(lookup(QStringLiteral("EMPTY")), std::nullopt);
    EXPECT_EQ(lookup(QStringLiteral("QUOTED_BLANK")), std::nullopt);
    EXPECT_EQ(lookup(QStringLiteral("FALLS")), QStringLiteral("/from/system"));
}

// Names are compared as plain text. If "." acted as a pattern, A.B would match AXB and A.C could
// not be told from its neighbours.
TEST_F(SavedEnvironment, ANameWithPatternCharactersMatchesOnlyItself) {
    userFile(QStringLiteral("a.conf"), "AXB=wrong\nA.B=right\nA*=star\n");
    EXPECT_EQ(lookup(QStringLiteral("A.B")), QStringLiteral("right"));
    EXPECT_EQ(lookup(QStringLiteral("A.C")), std::nullopt);
    EXPECT_EQ(lookup(QStringLiteral("A")), std::nullopt);
}

TEST(EnvironmentFile, ParsesTheLinesOfEnvironmentFiles) {
    struct Case {
        const char* name;
        QByteArray content;
        std::optional<QString> value;
    };
    // The contents are C++ literals, so a doubled backslash is one in the file. Single quotes keep
    // a backslash as it is, while outside quotes it is removed and protects the space after it. VV
    // shows that a name must match whole, not by its ending.
    const Case cases[] = {
        {"plain", "V=/a/b\n", QStringLiteral("/a/b")},
        {"spaces around", "  V =  /a/b  \r\n", QStringLiteral("/a/b")},
        {"double quotes", "V=\"/with space/\\\"q\\\"\"\n", QStringLiteral("/with space/\"q\"")},
        {"single quotes", "V='/a \\ b'\n", QStringLiteral("/a \\ b")},
        {"escaped space unquoted", "V=/a\\ b\n", QStringLiteral("/a b")},
        {"export prefix", "export V=/x\n", QStringLiteral("/x")},
        {"comment lines", "# V=/no\n; V=/no\nV=/yes\n", QStringLiteral("/yes")},
        {"no equals", "V\n", std::nullopt},
        {"other name", "VV=/x\n", std::nullopt},
        {"last assignment wins", "V=/1\nV=/2\n", QStringLiteral("/2")},
        {"value holding equals", "V=a=b\n", QStringLiteral("a=b")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseEnvironmentFileValue(c.content, QStringLiteral("V")), c.value);
    }
}

TEST(SavedEnvironmentProvider, DefaultsToTheUsersFiles) {
    QTemporaryDir config;
    QDir().mkpath(config.filePath(QStringLiteral("environment.d")));
    QFile file(config.filePath(QStringLiteral("environment.d/models.conf")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("VORBLEN_SAVED_TEST=${HOME}/models\n");
    // Closing flushes the text to disk before the lookup opens the file by its path.
    file.close();
    // The default places are worked out at each lookup, so setting the variable now is early
    // enough.
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    AppScope scope;
    auto lookup = scope.read(savedEnvironmentProvider);
    EXPECT_EQ(test::runTask(lookup(QStringLiteral("VORBLEN_SAVED_TEST"))),
              qEnvironmentVariable("HOME") + QStringLiteral("/models"));
    // Later tests in the same process would otherwise look in a folder that is deleted with this
    // test.
    qunsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace vorblen
