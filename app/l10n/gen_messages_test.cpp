// The generator as the build runs it, on small data files of each fault it must stop at.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vorblen {
namespace {

// outDir is only a path inside the caller's QTemporaryDir, so the output can be read only while
// that directory object lives.
struct Generated {
    int exitCode = -1;
    QString errors;
    QString outDir;
};

// Every locale of a fixed message, each written from `text`.
std::string everyLocale(const std::string& text, const std::string& skip = {}) {
    // The result is the inside of a JSON object, without braces or a trailing comma, so a case can
    // append its own entry for the skipped locale. `text` goes in unescaped and must already be
    // valid inside a JSON string.
    std::string out;
    for (const char* locale : {"de", "en", "es", "fr", "id", "ja", "ko", "pt", "ru", "tr", "vi", "zh"}) {
        if (locale == skip) continue;
        // The comma depends on what is already written, not on the position in the list: with "de"
        // skipped, the text starts at "en" with no comma before it.
        out += std::string(out.empty() ? "" : ", ") + "\"" + locale + "\": \"" + text + "\"";
    }
    return out;
}

// Writes the files into `dir` and passes them to the generator in the order given, which decides
// which file a duplicate key is reported against.
Generated generate(const QTemporaryDir& dir, const std::vector<std::pair<QString, std::string>>& files) {
    QStringList arguments = {"--out", dir.filePath("out"), "--include-prefix", "t", "--namespace", "t"};
    for (const auto& [name, content] : files) {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // The QFile closes at the end of each pass, which flushes the content to disk before the
        // generator starts.
        file.write(QByteArray::fromStdString(content));
        arguments << file.fileName();
    }
    QProcess process;
    process.start(QStringLiteral(VORBLEN_GEN_MESSAGES), arguments);
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(process.waitForFinished(60000));
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardError()), dir.filePath("out")};
}

TEST(GenMessages, StopsAtEachFaultNamingFileKeyAndLocale) {
    struct Case {
        const char* name;
        std::string content;
        // Looked for as a part of the error output, so other lines around it do no harm.
        const char* error;
    };
    // A sound entry that the cases on "same" can stand beside or point to.
    const std::string ok = "\"fine\": {" + everyLocale("Fine") + "}";
    // A fault in one locale skips that locale in everyLocale and writes it by hand, so the key is
    // not there twice. In the cycle case only fr points back from "second" to "first"; the other
    // locales end at "x", so the error must name fr. A fault that holds in every locale, such as a
    // "same" to nothing, is expected under de, the first one listed.
    const Case cases[] = {
        {"a missing locale", "{\"greeting\": {" + everyLocale("Hi", "de") + "}}",
         "a.json: greeting: de: missing locale"},
        {"a stray placeholder",
         "{\"greeting\": {\"params\": {\"name\": \"text\"}, " + everyLocale("Hi {0}", "ru") +
             ", \"ru\": \"Привет {0} {2}\"}}",
         "a.json: greeting: ru: the placeholder {2} is past the parameters (1)"},
        {"a cycle of same",
         "{\"first\": {\"same\": \"second\"}, \"second\": {" + everyLocale("x", "fr") +
             ", \"fr\": {\"same\": \"first\"}}}",
         "a.json: first: fr: a cyclic \"same\""},
        {"a same to nothing", "{" + ok + ", \"other\": {\"same\": \"nothing\"}}",
         "a.json: other: de: a bad \"same\": no key \"nothing\""},
        {"a same to other parameters", "{" + ok + ", \"other\": {\"params\": {\"n\": \"int\"}, \"same\": \"fine\"}}",
         "a.json: other: de: a bad \"same\": \"fine\" takes other parameters"},
        {"forms without other",
         "{\"n\": {\"params\": {\"c\": \"int\"}, \"count\": 0, " + everyLocale("{0}", "en") +
             ", \"en\": {\"one\": \"1 x\"}}}",
         "a.json: n: en: plural forms without \"other\""},
        {"the count missing from other",
         "{\"n\": {\"params\": {\"c\": \"int\"}, \"count\": 0, " + everyLocale("{0}", "en") +
             ", \"en\": {\"one\": \"1 x\", \"other\": \"many\"}}}",
         "a.json: n: en: other: the count {0} is missing from \"other\""},
        {"a parameter missing",
         "{\"g\": {\"params\": {\"a\": \"text\", \"b\": \"text\"}, " + everyLocale("{0} {1}", "ja") +
             ", \"ja\": \"{1}\"}}",
         "a.json: g: ja: the parameter {0} (a) is missing"},
        {"a key not lowerCamel", "{\"Greeting\": {" + everyLocale("Hi") + "}}",
         "a.json: Greeting: the key is not lowerCamel"},
        {"three dots", "{\"wait\": {" + everyLocale("Wait…", "vi") + ", \"vi\": \"Chờ...\"}}",
         "a.json: wait: vi: \"...\" where the text needs the ellipsis"},
        {"a placeholder by name",
         "{\"g\": {\"params\": {\"a\": \"text\"}, " + everyLocale("{0}", "es") + ", \"es\": \"{a}\"}}",
         "a.json: g: es: the placeholder {a} is not written by position"},
        {"forms without a count", "{\"g\": {" + everyLocale("x", "es") + ", \"es\": {\"other\": \"x\"}}}",
         "a.json: g: es: plural forms for a message without a count"},
        {"an unknown field", "{\"g\": {\"parms\": {}, " + everyLocale("x") + "}}",
         "a.json: g: unknown field or locale \"parms\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so a messages.h found below can only come from this run.
        QTemporaryDir dir;
        const Generated result = generate(dir, {{"a.json", c.content}});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(result.errors.contains(QString::fromUtf8(c.error))) << result.errors.toStdString();
        EXPECT_FALSE(QFile::exists(QDir(result.outDir).filePath("messages.h")));
    }
}

TEST(GenMessages, AKeyMayLiveInOneFileOnly) {
    QTemporaryDir dir;
    // Both files get the same entry: equal texts do not excuse the duplicate, and the file passed
    // second is the one reported.
    const std::string entry = "{\"greeting\": {" + everyLocale("Hi") + "}}";
    const Generated result = generate(dir, {{"a.json", entry}, {"b.json", entry}});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.errors.contains("b.json: greeting: the key is also in a.json")) << result.errors.toStdString();
}

TEST(GenMessages, ResolvesInheritanceAndSameIntoItsJson) {
    QTemporaryDir dir;
    // "title" writes its own zh_Hant, "plain" leaves it out and "alias" has nothing but the
    // "same", so each takes a different way to its Traditional Chinese text.
    const std::string content = "{\"title\": {" + everyLocale("Title") + ", \"zh_Hant\": \"標題\"}, " + "\"plain\": {" +
                                everyLocale("Plain") + "}, \"alias\": {\"same\": \"title\"}}";
    const Generated result = generate(dir, {{"a.json", content}});
    // ASSERT, as the checks below read files that a failed run may not have written.
    ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
    QFile file(QDir(result.outDir).filePath("messages.resolved.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const auto doc = nlohmann::ordered_json::parse(file.readAll().toStdString());
    EXPECT_EQ(doc["plain"]["zh_Hant"], "Plain");  // no zh_Hant: the zh text
    // "same" is followed per locale: zh_Hant gets the text "title" has for zh_Hant, not the
    // "Title" of its zh.
    EXPECT_EQ(doc["alias"]["zh_Hant"], "標題");
    EXPECT_EQ(doc["alias"]["en"], "Title");
    EXPECT_TRUE(doc["alias"]["params"].empty());
    // One constant file per language.
    for (const char* locale : {"de", "en", "es", "fr", "id", "ja", "ko", "pt", "ru", "tr", "vi", "zh", "zh_hant"}) {
        // The file name has the locale in lower case, zh_hant, while the JSON keeps zh_Hant.
        EXPECT_TRUE(QFile::exists(QDir(result.outDir).filePath(QStringLiteral("messages_%1.cpp").arg(locale))))
            << locale;
    }
}

}  // namespace
}  // namespace vorblen
