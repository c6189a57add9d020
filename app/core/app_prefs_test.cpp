/*
 * Checks loading, saving through the controller and the choice of a locale, using real files in
 * temporary directories for the first two. Coroutines are run to their result with test::runTask.
 * Tests that look at the file first wait on whenWrittenForTesting, because writes run on another
 * thread. Saved files are compared as whole text, so key order and spacing count as well as the
 * values.
 */
#include "app/core/app_prefs.h"

#include <QDir>
#include <QFile>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/qt_loop.h"
#include "tests/support/temp_dir.h"

namespace vorblen {
namespace {

namespace fs = std::filesystem;

QString qt(const fs::path& path) {
    return QString::fromStdString(path.string());
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison with the expected text.
std::string fileText(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AppPrefs, LoadingReadsUiJsonLeniently) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no ui.json
        ThemeMode theme;
        AppLanguage language;
    };
    // The truncated object names a dark theme, yet system is expected: nothing is salvaged from
    // text that does not parse. In a well-formed object the fields stand alone, so an unknown
    // language still leaves the dark theme in force.
    const Case cases[] = {
        {"missing", std::nullopt, ThemeMode::system, AppLanguage::system},
        {"array", R"([{"theme":"dark"}])", ThemeMode::system, AppLanguage::system},
        {"not JSON", R"({"theme":"dark")", ThemeMode::system, AppLanguage::system},
        {"unknown language", R"({"language":"xx","theme":"dark"})", ThemeMode::dark, AppLanguage::system},
        {"both set", R"({"version":1,"theme":"light","language":"zhHant"})", ThemeMode::light, AppLanguage::zhHant},
        {"wrong types", R"({"theme":2,"language":null})", ThemeMode::system, AppLanguage::system},
        {"names are case sensitive", R"({"theme":"Dark","language":"ZH"})", ThemeMode::system, AppLanguage::system},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // The stream is a temporary, closed at the end of this statement, so the text is on disk
        // before the load opens the file.
        if (c.file) std::ofstream(dir.file("ui.json")) << *c.file;
        const AppPrefs prefs = test::runTask(loadAppPrefs(qt(dir.path())));
        EXPECT_EQ(prefs.theme, c.theme);
        EXPECT_EQ(prefs.language, c.language);
    }
    test::TempDir dir;
    fs::create_directory(dir.file("ui.json"));  // unreadable as a file
    EXPECT_EQ(test::runTask(loadAppPrefs(qt(dir.path()))), AppPrefs{});
    EXPECT_EQ(test::runTask(loadAppPrefs(std::nullopt)), AppPrefs{});
}

TEST(AppPrefsController, ChoosingTheCurrentValueWritesNothing) {
    test::TempDir dir;
    // The starting values are the ones chosen again below, so each setter finds the state already
    // equal and returns early.
    AppPrefsController controller({ThemeMode::dark, AppLanguage::pt}, qt(dir.path()));
    int changes = 0;
    QObject::connect(&controller, &NotifierBase::changed, [&] { ++changes; });
    controller.setLanguage(AppLanguage::pt);
    controller.setTheme(ThemeMode::dark);
    controller.whenWrittenForTesting().waitForFinished();
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(fs::exists(dir.file("ui.json")));
}

TEST(AppPrefsController, QuickChangesEndWithTheLastOne) {
    test::TempDir dir;
    const fs::path folder = dir.path() / "not" / "yet";  // made on the first write
    AppPrefsController controller({}, qt(folder));
    int changes = 0;
    QObject::connect(&controller, &NotifierBase::changed, [&] { ++changes; });
    controller.setTheme(ThemeMode::dark);
    controller.setTheme(ThemeMode::light);
    // Checked before any wait: both changes reach the state and the listeners inside the setter
    // calls, independent of the writes.
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(controller.state().theme, ThemeMode::light);
    controller.whenWrittenForTesting().waitForFinished();
    EXPECT_EQ(fileText(folder / "ui.json"), R"({"version":1,"theme":"light","language":"system"})");
    // No temporary file may remain beside the finished one.
    EXPECT_FALSE(fs::exists(folder / "ui.json.tmp"));
    EXPECT_EQ(test::runTask(loadAppPrefs(qt(folder))), (AppPrefs{ThemeMode::light, AppLanguage::system}));
}

TEST(AppPrefsController, FailedWriteKeepsTheOldFileAndTheNextChangeWritesAgain) {
    test::TempDir dir;
    AppPrefsController controller({}, qt(dir.path()));
    controller.setTheme(ThemeMode::dark);
    controller.whenWrittenForTesting().waitForFinished();
    const std::string written = fileText(dir.file("ui.json"));

    fs::create_directory(dir.file("ui.json.tmp"));  // the temporary file cannot be made
    controller.setLanguage(AppLanguage::de);
    controller.whenWrittenForTesting().waitForFinished();
    // The state moves to German although the write failed, while the file still holds the text
    // saved for the dark theme.
    EXPECT_EQ(controller.state(), (AppPrefs{ThemeMode::dark, AppLanguage::de}));
    EXPECT_EQ(fileText(dir.file("ui.json")), written);

    fs::remove(dir.file("ui.json.tmp"));
    controller.setTheme(ThemeMode::light);
    controller.whenWrittenForTesting().waitForFinished();
    // Each write stores the whole state, not just the changed field, so this theme change also
    // saves the German choice that was lost before.
    EXPECT_EQ(fileText(dir.file("ui.json")), R"({"version":1,"theme":"light","language":"de"})");
}

TEST(AppPrefsController, ScopeStartsFromTheInitialPreferences) {
    test::TempDir dir;
    AppScope scope;
    // Both overrides are set before appPrefsProvider is read, because its builder passes the two
    // values to the controller's constructor.
    scope.overrideWithValue(initialAppPrefsProvider,
                            std::make_shared<AppPrefs>(AppPrefs{ThemeMode::dark, AppLanguage::ko}));
    scope.overrideWithValue(appPrefsDirectoryProvider, std::make_shared<std::optional<QString>>(qt(dir.path())));
    auto& controller = scope.read(appPrefsProvider);
    EXPECT_EQ(controller.state(), (AppPrefs{ThemeMode::dark, AppLanguage::ko}));
    EXPECT_EQ(controller.state().locale(), AppLocale(QStringLiteral("ko")));
    controller.setLanguage(AppLanguage::zhHant);
    controller.whenWrittenForTesting().waitForFinished();
    EXPECT_EQ(fileText(dir.file("ui.json")), R"({"version":1,"theme":"dark","language":"zhHant"})");
}

TEST(ResolveAppLocale, PicksTheFirstLanguageWeHave) {
    struct Case {
        const char* name;
        std::optional<QStringList> preferred;
        const char* locale;
    };
    // The expected strings carry no region, even where the tag has one, since the result is one of
    // the supported locales and not the system's own. In "sv", "zh-MO", "en" the first tag has no
    // match, the second settles on zh_Hant, and English is not reached.
    const Case cases[] = {
        {"Taiwan without a script", QStringList{"zh-TW"}, "zh_Hant"},
        {"Simplified script in Taiwan", QStringList{"zh-Hans-TW"}, "zh"},
        {"Hong Kong", QStringList{"zh_HK"}, "zh_Hant"},
        {"Traditional script", QStringList{"zh-Hant"}, "zh_Hant"},
        {"Chinese alone", QStringList{"zh"}, "zh"},
        {"Swedish then German", QStringList{"sv-SE", "de-DE"}, "de"},
        {"Swedish alone", QStringList{"sv"}, "en"},
        {"deprecated Indonesian code", QStringList{"in"}, "id"},
        {"French of Canada then English", QStringList{"fr-CA", "en-US"}, "fr"},
        {"Chinese decides before a later match", QStringList{"sv", "zh-MO", "en"}, "zh_Hant"},
        {"empty list", QStringList{}, "en"},
        {"no list", std::nullopt, "en"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<QList<AppLocale>> preferred;
        if (c.preferred) {
            // Creates an empty list, so the "empty list" case goes through the loop with nothing
            // to try, while "no list" stays nullopt and takes the early return. Both end in
            // English.
            preferred.emplace();
            for (const QString& tag : *c.preferred) preferred->append(AppLocale::fromTag(tag));
        }
        EXPECT_EQ(resolveAppLocale(preferred).toString(), QString::fromLatin1(c.locale));
    }
}

}  // namespace
}  // namespace vorblen
