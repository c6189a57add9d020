/*
 * Checks the update code from version texts and manifests to the private folder and the install
 * helpers. Table-driven cases run through one loop, and SCOPED_TRACE puts the case name into a
 * failure message. The manifest tests start from a small valid document, alter it, and compare
 * either the parsed fields or the refusal reason as text. The folder and installer tests work on
 * real entries in a temporary directory of their own, so they depend on POSIX modes and links.
 */
#include "app/update/update_service.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/update/update_folder.h"
#include "app/update/update_installer.h"

namespace vorblen {
namespace {

using ordered_json = nlohmann::ordered_json;

AppVersion version(QList<qint64> parts, qint64 build) {
    return AppVersion(std::move(parts), build);
}

TEST(AppVersion, ParsesVersionTextsWithTheirBuild) {
    struct Case {
        const char* name;
        std::optional<QString> text;
        // A JSON value rather than an integer, because the build may arrive as a number, as text
        // or not at all, and nullptr becomes JSON null.
        ordered_json build;
        std::optional<AppVersion> expected;
    };
    // An unusable build does not spoil a usable version: "x" and 4.5 both give build 0, and 4.5 is
    // not cut down to 4. An unusable part does refuse the whole text: 99999999999999999999 is
    // above the 64-bit limit of 9223372036854775807, so no version results.
    const Case cases[] = {
        {"v and +build", QStringLiteral("v1.2.3+4"), nullptr, version({1, 2, 3}, 4)},
        {"spaces, build from the argument", QStringLiteral(" 1.2 "), 7, version({1, 2}, 7)},
        {"build given as text", QStringLiteral("0.2.38"), "40", version({0, 2, 38}, 40)},
        {"+build wins over the argument", QStringLiteral("1+5"), 9, version({1}, 5)},
        {"build text that is no number", QStringLiteral("1.0"), "x", version({1, 0}, 0)},
        {"fractional build", QStringLiteral("1.0"), 4.5, version({1, 0}, 0)},
        {"four parts", QStringLiteral("1.2.3.4"), nullptr, version({1, 2, 3, 4}, 0)},
        {"five parts", QStringLiteral("1.2.3.4.5"), nullptr, std::nullopt},
        {"no text", std::nullopt, 3, std::nullopt},
        {"empty", QStringLiteral(""), nullptr, std::nullopt},
        {"letters", QStringLiteral("1.2beta"), nullptr, std::nullopt},
        {"a part too large for 64 bits", QStringLiteral("99999999999999999999.1"), nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = AppVersion::tryParse(c.text, c.build);
        // ASSERT ends the test on a mismatch, so the reads of c.expected below happen only when
        // both sides hold a value.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (parsed) {
            // Parts are compared as lists, not through the version's own ordering, which treats
            // 1.2 and 1.2.0 as equal and would hide a lost or added part.
            EXPECT_EQ(parsed->parts(), c.expected->parts());
            EXPECT_EQ(parsed->build(), c.expected->build());
        }
    }
    EXPECT_EQ(version({0, 2, 38}, 40).toString(), "0.2.38+40");
    EXPECT_EQ(version({0, 2, 38}, 40).label(), "0.2.38");
}

TEST(AppVersion, ComparesFourPartsThenTheBuild) {
    struct Case {
        const char* name;
        AppVersion left;
        AppVersion right;
        std::strong_ordering expected;
    };
    // Worked cases: 0.2.37+99 is below 0.2.38+0, since 37 < 38 settles it before the builds are
    // looked at. 0.10 is above 0.9 because 10 > 9, although "10" sorts before "9" as text.
    const Case cases[] = {
        {"a missing part counts as 0", version({1, 2, 0}, 5), version({1, 2}, 5), std::strong_ordering::equal},
        {"builds decide at equal parts", version({0, 2, 38}, 41), version({0, 2, 38}, 40),
         std::strong_ordering::greater},
        {"parts before builds", version({0, 2, 37}, 99), version({0, 2, 38}, 0), std::strong_ordering::less},
        {"numbers, not texts", version({0, 10}, 0), version({0, 9}, 0), std::strong_ordering::greater},
        {"fourth part counts", version({1, 0, 0, 1}, 0), version({1}, 0), std::strong_ordering::greater},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.left <=> c.right, c.expected);
    }
}

// The url cases rest on these defaults: they must admit https addresses under vorblen.app and
// refuse example.org.
UpdateSettings siteSettings() {
    return UpdateSettings{};
}

// A package entry that passes every check; 64 times 'a' has the form of a lower-case SHA-256. The
// kind is a parameter so that a list can mix usable and other entries.
ordered_json package(const std::string& kind = "full") {
    return {{"kind", kind},
            {"url", "https://download.vorblen.app/vorblen-linux.zip"},
            {"size", 1234},
            {"sha256", std::string(64, 'a')}};
}

// Holds no build, notes or page, so the "valid" case also proves that these three may be absent.
ordered_json manifest() {
    return {
        {"schema", 1}, {"product", "vorblen"}, {"version", "0.3.0"}, {"packages", ordered_json::array({package()})}};
}

// Turns success into the word "accepted", so one text column can hold both outcomes. Exceptions
// not caught as UpdateFormatException pass through and fail the calling test.
std::string failureOf(const ordered_json& document) {
    try {
        UpdateManifest::parse(document, siteSettings());
    } catch (const UpdateFormatException& e) {
        return e.reason().toStdString();
    }
    return "accepted";
}

TEST(UpdateManifest, NamesTheFirstProblem) {
    struct Case {
        const char* name;
        std::function<void(ordered_json&)> change;
        std::string reason;
    };
    // Kind, size and digest faults share the reason "package fields", while a refused address is
    // quoted in full. Sizes are not converted: 12.5 and the text "1234" are refused just as 0 is.
    const Case cases[] = {
        {"valid", [](ordered_json&) {}, "accepted"},
        {"schema 2", [](ordered_json& m) { m["schema"] = 2; }, "schema"},
        {"schema missing", [](ordered_json& m) { m.erase("schema"); }, "schema"},
        {"other product", [](ordered_json& m) { m["product"] = "other"; }, "product"},
        {"no version", [](ordered_json& m) { m.erase("version"); }, "version"},
        {"five-part version", [](ordered_json& m) { m["version"] = "1.2.3.4.5"; }, "version"},
        {"packages not a list", [](ordered_json& m) { m["packages"] = package(); }, "packages"},
        {"no packages", [](ordered_json& m) { m["packages"] = ordered_json::array(); }, "packages"},
        {"package not an object", [](ordered_json& m) { m["packages"][0] = "x"; }, "package"},
        {"unknown kind", [](ordered_json& m) { m["packages"][0]["kind"] = "msi"; }, "package fields"},
        {"size zero", [](ordered_json& m) { m["packages"][0]["size"] = 0; }, "package fields"},
        {"size fractional", [](ordered_json& m) { m["packages"][0]["size"] = 12.5; }, "package fields"},
        {"size as text", [](ordered_json& m) { m["packages"][0]["size"] = "1234"; }, "package fields"},
        {"digest upper case", [](ordered_json& m) { m["packages"][0]["sha256"] = std::string(64, 'A'); },
         "package fields"},
        {"digest short", [](ordered_json& m) { m["packages"][0]["sha256"] = std::string(63, 'a'); }, "package fields"},
        {"url over http", [](ordered_json& m) { m["packages"][0]["url"] = "http://download.vorblen.app/x.zip"; },
         "url http://download.vorblen.app/x.zip"},
        {"url elsewhere", [](ordered_json& m) { m["packages"][0]["url"] = "https://example.org/x.zip"; },
         "url https://example.org/x.zip"},
        {"url with user", [](ordered_json& m) { m["packages"][0]["url"] = "https://me@vorblen.app/x.zip"; },
         "url https://me@vorblen.app/x.zip"},
        {"page elsewhere", [](ordered_json& m) { m["page"] = "https://example.org/"; }, "url https://example.org/"},
        {"page not a text is no page", [](ordered_json& m) { m["page"] = 5; }, "accepted"},
        {"ninth entry malformed",
         [](ordered_json& m) {
             // The document already holds one package; seven more make eight, so the malformed
             // text becomes the ninth entry and does not matter.
             for (int i = 0; i < 7; ++i) m["packages"].push_back(package("apk"));
             m["packages"].push_back("not even an object");
         },
         "accepted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh document for each case, so that one case's change cannot cause the next one's
        // refusal.
        ordered_json document = manifest();
        c.change(document);
        EXPECT_EQ(failureOf(document), c.reason);
    }
    EXPECT_EQ(failureOf(ordered_json::array()), "not an object");
    // A version of the wrong JSON type raises FormatError, whereas a missing version or a text
    // that does not parse gives the reason "version".
    ordered_json wrongType = manifest();
    wrongType["version"] = 3;
    EXPECT_THROW(UpdateManifest::parse(wrongType, siteSettings()), FormatError);
}

TEST(UpdateManifest, ReadsNotesPageAndTheFirstFullPackage) {
    ordered_json document = manifest();
    document["build"] = "12";
    // Shows both treatments of notes: surrounding spaces are trimmed, and a value that is not text
    // reads as empty without refusing the manifest.
    document["notes"] = {{"zh", "  中文说明 "}, {"en", 42}};
    document["page"] = "https://www.vorblen.app/en/download";
    document["packages"] = ordered_json::array({package("apk"), package("full"), package("full")});
    // The two full packages now differ only in size, 1234 and 99, so the size checked below tells
    // which one was chosen.
    document["packages"][2]["size"] = 99;
    const UpdateManifest parsed = UpdateManifest::parse(document, siteSettings());
    EXPECT_EQ(parsed.version.toString(), "0.3.0+12");
    EXPECT_EQ(parsed.notesZh, QStringLiteral("中文说明"));
    EXPECT_EQ(parsed.notesEn, QString());
    ASSERT_TRUE(parsed.page.has_value());
    EXPECT_EQ(parsed.page->toString(), "https://www.vorblen.app/en/download");
    ASSERT_EQ(parsed.packages.size(), 3);
    ASSERT_TRUE(parsed.packageFor().has_value());
    EXPECT_EQ(parsed.packageFor()->size, 1234);

    document["packages"] = ordered_json::array();
    // Eight apk entries use up what is read, so the manifest still parses but offers no package.
    for (int i = 0; i < 8; ++i) document["packages"].push_back(package("apk"));
    document["packages"].push_back(package("full"));  // ninth: never read
    EXPECT_FALSE(UpdateManifest::parse(document, siteSettings()).packageFor().has_value());
}

TEST(UpdateService, VersionComesFromTheBuild) {
    const AppVersion built = UpdateService::buildVersion();
    // The label is fixed here, so raising the program's version means changing this text too; the
    // build number only has to be non-negative.
    EXPECT_EQ(built.label(), "0.1.0");
    EXPECT_GE(built.build(), 0);
}

TEST(UpdateFolder, IsCreatedPrivateAndRefusedWhenNotOurs) {
    QTemporaryDir dir;
    // None of the three nested folders exists yet, so the call has to create the parents as well.
    const QString folder = dir.filePath(QStringLiteral("data/Vorblen/update"));
    ensureUpdateFolder(folder);
    struct stat info {};
    // lstat describes the entry itself, so a link in the folder's place would not pass for the
    // folder. The mask 0777 below drops the file type bits and leaves the permissions.
    ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    ::chmod(QFile::encodeName(folder).constData(), 0755);
    ensureUpdateFolder(folder);  // our own folder, loosened: tightened again
    ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A link planted where the folder belongs is refused, not followed.
    const QString planted = dir.filePath(QStringLiteral("planted"));
    // The link gets an existing folder as its destination, so the refusal comes from the link
    // itself and not from a dangling path.
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("elsewhere"))));
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("elsewhere")), planted));
    EXPECT_THROW(ensureUpdateFolder(planted), StateError);
}

TEST(UpdateInstaller, ProbesTheProgramFolderWithoutLeavingAFile) {
    QTemporaryDir dir;
    EXPECT_TRUE(canWriteInstallDir(dir.path()));
    // Hidden entries are listed too, otherwise a leftover probe file whose name starts with a dot
    // would go unnoticed.
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
    EXPECT_FALSE(canWriteInstallDir(dir.filePath(QStringLiteral("gone"))));
    QFile file(dir.filePath(QStringLiteral("a-file")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // The path exists and was just opened for writing, yet it is a file, and only a folder may
    // count as writable here.
    EXPECT_FALSE(canWriteInstallDir(file.fileName()));
}

TEST(UpdateInstaller, ShipsTheScriptVerbatim) {
    // VORBLEN_SOURCE_DIR has to be a string literal set by the build, as it is joined to the path
    // at compile time. The test reads the source tree when it runs.
    QFile source(QStringLiteral(VORBLEN_SOURCE_DIR "/app/update/apply-update.sh"));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    // Compares every byte, so even a changed line ending in the built-in script fails.
    EXPECT_EQ(installScript(), source.readAll());
}

}  // namespace
}  // namespace vorblen
