#include "app/core/native_licenses.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>

#include <gtest/gtest.h>

#include "app/core/errors.h"

namespace vorblen {
namespace {

// Twenty-four characters, above the twenty that the parser's pattern asks for.
const QString kRule = QString(24, QLatin1Char('='));

TEST(NativeLicenseSections, PairsHeadersWithLicenceTexts) {
    struct Case {
        const char* name;
        QString text;
        QList<LicenseEntry> expected;
    };
    // The line feed ends the rule's line. Without it the following text would join the rule, and
    // the line would no longer match as a separator.
    const QString sep = kRule + QStringLiteral("\n");
    // In the CR LF row the header holds blank lines and an indented name. Each line is trimmed and
    // cut at its first space, which leaves ngtcp2 and ngtcp2_crypto_gnutls, and the licence keeps
    // its inner line feed but loses the last one.
    const Case cases[] = {
        {"title before the first separator is no entry",
         QStringLiteral("Licences\n") + sep + QStringLiteral("asio 1.22\n") + sep + QStringLiteral("\n  Boost text \n"),
         {{{QStringLiteral("asio")}, QStringLiteral("Boost text")}}},
        {"several names, blank header lines skipped, CR LF",
         sep + QStringLiteral("\r\nngtcp2 0.12\r\n  ngtcp2_crypto_gnutls 0.12\r\n\r\n") + sep +
             QStringLiteral("MIT\r\nsecond line\r\n"),
         {{{QStringLiteral("ngtcp2"), QStringLiteral("ngtcp2_crypto_gnutls")}, QStringLiteral("MIT\nsecond line")}}},
        {"a header of blank lines gives nothing", sep + QStringLiteral("  \n\n") + sep + QStringLiteral("text\n"), {}},
        {"an empty licence gives nothing", sep + QStringLiteral("zlib\n") + sep + QStringLiteral("   \n"), {}},
        {"a trailing header without licence is dropped",
         sep + QStringLiteral("a\n") + sep + QStringLiteral("A\n") + sep + QStringLiteral("b\n"),
         {{{QStringLiteral("a")}, QStringLiteral("A")}}},
        {"nineteen = are text, not a separator",
         sep + QStringLiteral("a\n") + sep + QString(19, QLatin1Char('=')) + QStringLiteral("\nA"),
         {{{QStringLiteral("a")}, QString(19, QLatin1Char('=')) + QStringLiteral("\nA")}}},
        {"a separator must be the whole line",
         sep + QStringLiteral("a\n") + sep + QStringLiteral("x ") + kRule + QStringLiteral("\nA"),
         {{{QStringLiteral("a")}, QStringLiteral("x ") + kRule + QStringLiteral("\nA")}}},
    };
    for (const auto& c : cases) {
        // The rows share one expectation, so the trace is what tells which row failed.
        SCOPED_TRACE(c.name);
        // LicenseEntry compares member by member, so the order of the entries, the order of names
        // within an entry and the text must all agree.
        EXPECT_EQ(nativeLicenseSections(c.text), c.expected);
    }
}

TEST(PdfiumLicenseSections, SplitsAtMarkerLines) {
    struct Case {
        const char* name;
        QString text;
        QList<LicenseEntry> expected;
    };
    // The two lcms rows are dropped at different checks: "@@@ lcms\n" has a name but an empty
    // licence, while "@@@ lcms" has no line feed to end the name.
    const Case cases[] = {
        {"a file that begins with a marker has no first entry",
         QStringLiteral("@@@ pdfium\nBSD text\n@@@ freetype\r\nFTL\r\n"),
         {{{QStringLiteral("pdfium")}, QStringLiteral("BSD text")},
          {{QStringLiteral("freetype")}, QStringLiteral("FTL")}}},
        {"text before the first marker is a piece of its own",
         QStringLiteral("intro\nfirst text\n@@@ zlib\nzlib text"),
         {{{QStringLiteral("intro")}, QStringLiteral("first text")},
          {{QStringLiteral("zlib")}, QStringLiteral("zlib text")}}},
        {"a name with nothing after its line gives nothing", QStringLiteral("@@@ lcms\n"), {}},
        {"a name without a line feed gives nothing", QStringLiteral("@@@ lcms"), {}},
        {"a piece that begins with its line feed gives nothing", QStringLiteral("@@@ \ntext"), {}},
        {"the marker only at a line's start",
         QStringLiteral("@@@ a\nsee @@@ b\n"),
         {{{QStringLiteral("a")}, QStringLiteral("see @@@ b")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pdfiumLicenseSections(c.text), c.expected);
    }
}

TEST(BundledLicenses, ReadsTheShippedTextsInOrder) {
    const QList<LicenseEntry> entries = bundledLicenses();
    ASSERT_GE(entries.size(), 3);
    EXPECT_EQ(entries[0].packages, QStringList{QStringLiteral("llama.cpp (ggml-org)")});
    EXPECT_TRUE(entries[0].text.startsWith(QStringLiteral("MIT License")));
    // The program's PDF text, GPL-2.0-or-later, with the whole licence text.
    EXPECT_EQ(entries[1].packages, QStringList{QStringLiteral("poppler")});
    EXPECT_TRUE(entries[1].text.contains(QStringLiteral("All the Poppler contributions are licensed as GPL v2+.")));
    EXPECT_TRUE(entries[1].text.contains(QStringLiteral("Version 2, June 1991")));
    // The code highlighter's grammars and palettes follow highlight.js.
    EXPECT_EQ(entries[2].packages, QStringList{QStringLiteral("highlight.js")});
    EXPECT_TRUE(entries[2].text.startsWith(QStringLiteral("BSD 3-Clause License")));
    // The answers' markdown reader.
    EXPECT_EQ(entries[3].packages, QStringList{QStringLiteral("md4c")});
    EXPECT_TRUE(entries[3].text.contains(QStringLiteral("Permission is hereby granted")));
    QStringList names;
    // The four fixed entries take indexes 0 to 3. From 4 on come the sections of
    // native-packages.txt, whose order is left open here.
    for (qsizetype i = 4; i < entries.size(); ++i) names += entries[i].packages;
    for (const char* name : {"libsodium", "openssl", "gnutls", "ngtcp2", "miniupnpc", "asio", "nlohmann_json"}) {
        EXPECT_TRUE(names.contains(QString::fromLatin1(name))) << name;
    }
}

TEST(SystemLibraryLicenses, ReadsEachInstalledPackagesCopyrightFileAndSkipsTheMissing) {
    const QList<LicenseEntry> installed = systemLibraryLicenses();
    QStringList names;
    for (const LicenseEntry& entry : installed) names += entry.packages;
    // Five of the nine names in the library table are required; the other four may be missing on
    // the machine without failing the test.
    for (const char* name : {"Qt", "Qt WebEngine", "QCoro", "libvterm", "libfido2"}) {
        EXPECT_TRUE(names.contains(QString::fromLatin1(name))) << name;
    }
    // contains() compares whole list elements, so "Qt" does not match the entry named "Qt SVG".
    const auto qt = std::find_if(installed.begin(), installed.end(), [](const LicenseEntry& entry) {
        return entry.packages.contains(QStringLiteral("Qt"));
    });
    // Must stop the test on failure, since the next line dereferences the iterator.
    ASSERT_NE(qt, installed.end());
    EXPECT_TRUE(qt->text.contains(QStringLiteral("The Qt Company"))) << qt->text.left(300).toStdString();

    QTemporaryDir folder;
    ASSERT_TRUE(QDir(folder.path()).mkpath(QStringLiteral("libvterm0")));
    QFile one(folder.filePath(QStringLiteral("libvterm0/copyright")));
    ASSERT_TRUE(one.open(QIODevice::WriteOnly));
    one.write("Format: 1.0\r\nLicense: MIT\r\n");
    // Closing flushes the buffered bytes, so they are on disk before systemLibraryLicenses opens
    // the file through a QFile of its own.
    one.close();
    ASSERT_TRUE(QDir(folder.path()).mkpath(QStringLiteral("libqt6core6")));  // a folder, no file
    const QList<LicenseEntry> some = systemLibraryLicenses(folder.path());
    ASSERT_EQ(some.size(), 1);
    EXPECT_EQ(some[0].packages, QStringList{QStringLiteral("libvterm")});
    EXPECT_EQ(some[0].text, QStringLiteral("Format: 1.0\nLicense: MIT"));
}

TEST(LicenseRegistry, RunsCollectorsOnlyWhenAskedAndInOrder) {
    // Collectors added earlier in the same process would otherwise run too and could disturb the
    // result.
    LicenseRegistry::clearForTesting();
    int runs = 0;
    LicenseRegistry::addCollector([&runs] {
        ++runs;
        return QList<LicenseEntry>{{{QStringLiteral("a")}, QStringLiteral("A")}};
    });
    // The return type is spelled out because a body that only throws would be deduced as void,
    // which does not fit LicenseCollector.
    LicenseRegistry::addCollector(
        []() -> QList<LicenseEntry> { throw StateError(QStringLiteral("Unable to load asset")); });
    EXPECT_EQ(runs, 0);
    EXPECT_THROW(LicenseRegistry::collect(), StateError);
    // One run shows that the first collector was called before the second one threw.
    EXPECT_EQ(runs, 1);
    // The first collector holds a reference to runs, so it has to leave the static list before
    // this function returns.
    LicenseRegistry::clearForTesting();
}

}  // namespace
}  // namespace vorblen
