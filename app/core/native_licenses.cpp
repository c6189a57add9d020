#include "app/core/native_licenses.h"

#include <QFile>
#include <QRegularExpression>
#include <vector>

#include "app/core/errors.h"

namespace vorblen {

namespace {

const QString kAssetFolder = QStringLiteral(":/assets/licenses/");

// Those this build ships beside the aggregate files.
const struct {
    const char* packages;
    const char* file;
} kFixedLicenses[] = {
    {"llama.cpp (ggml-org)", "llama.cpp-LICENSE.txt"},
    {"poppler", "poppler-LICENSE.txt"},
    {"highlight.js", "highlight.js-LICENSE.txt"},
    {"md4c", "md4c-LICENSE.txt"},
};

// The libraries the interface links from the system (the native library's come bundled), by the name a reader knows and
// the Debian package that holds their copyright file.
const struct {
    const char* name;
    const char* package;
} kSystemLibraries[] = {
    {"Qt", "libqt6core6"},          {"Qt SVG", "libqt6svg6"},          {"Qt WebEngine", "libqt6webenginecore6"},
    {"QCoro", "libqcoro6core0"},    {"QtKeychain", "libqt6keychain1"}, {"libvterm", "libvterm0"},
    {"libarchive", "libarchive13"}, {"libcurl", "libcurl4"},           {"libfido2", "libfido2-1"},
};

// The list is built on first use, so a collector can be added from another file's static
// initialiser whatever the order of initialisation.
std::vector<LicenseCollector>& collectors() {
    static std::vector<LicenseCollector> list;
    return list;
}

QString readAsset(const QString& name) {
    QFile file(kAssetFolder + name);
    if (!file.open(QIODevice::ReadOnly)) {
        throw StateError(QStringLiteral("Unable to load asset: assets/licenses/") + name);
    }
    return QString::fromUtf8(file.readAll());
}

QString withLineFeeds(const QString& text) {
    QString copy = text;
    return copy.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

}  // namespace

void LicenseRegistry::addCollector(LicenseCollector collector) {
    collectors().push_back(std::move(collector));
}

// When a collector throws, the entries gathered so far are lost with the local list and the later
// collectors do not run.
QList<LicenseEntry> LicenseRegistry::collect() {
    QList<LicenseEntry> entries;
    for (const auto& collector : collectors()) entries += collector();
    return entries;
}

void LicenseRegistry::clearForTesting() {
    collectors().clear();
}

QList<LicenseEntry> bundledLicenses() {
    QList<LicenseEntry> entries;
    for (const auto& fixed : kFixedLicenses) {
        entries.append(LicenseEntry{{QString::fromUtf8(fixed.packages)}, readAsset(QString::fromUtf8(fixed.file))});
    }
    entries += nativeLicenseSections(readAsset(QStringLiteral("native-packages.txt")));
    return entries;
}

QList<LicenseEntry> nativeLicenseSections(const QString& text) {
    static const QRegularExpression separator(QStringLiteral("^={20,}$"));
    // Starts with one empty piece so that last() is valid for lines before the first separator.
    QList<QStringList> pieces(1);
    for (const QString& line : withLineFeeds(text).split(QLatin1Char('\n'))) {
        if (separator.match(line).hasMatch()) {
            pieces.append(QStringList());
        } else {
            pieces.last().append(line);
        }
    }
    // Four pieces, say title, header, licence, header, give at most one entry: header 1 passes
    // because 2 < 4, header 3 does not because 4 < 4 is false.
    QList<LicenseEntry> entries;
    // Piece 0 precedes the first separator; a header without a licence piece is dropped.
    for (qsizetype header = 1; header + 1 < pieces.size(); header += 2) {
        QStringList names;
        for (const QString& line : pieces[header]) {
            const QString trimmed = line.trimmed();
            if (!trimmed.isEmpty()) names.append(trimmed.split(QLatin1Char(' ')).first());
        }
        const QString licence = pieces[header + 1].join(QLatin1Char('\n')).trimmed();
        if (!names.isEmpty() && !licence.isEmpty()) entries.append(LicenseEntry{names, licence});
    }
    return entries;
}

QList<LicenseEntry> pdfiumLicenseSections(const QString& text) {
    const QString marker = QStringLiteral("@@@ ");
    QList<QStringList> pieces(1);
    for (const QString& line : withLineFeeds(text).split(QLatin1Char('\n'))) {
        if (line.startsWith(marker)) {
            // The marker is four characters long, so "@@@ zlib" opens a piece whose first line is
            // "zlib", where the loop below looks for the name.
            pieces.append(QStringList{line.mid(marker.size())});
        } else {
            pieces.last().append(line);
        }
    }
    QList<LicenseEntry> entries;
    for (const QStringList& lines : pieces) {
        const QString piece = lines.join(QLatin1Char('\n'));
        // In "zlib\nzlib text" the line feed is at 4, so left(4) is the name and mid(5) the
        // licence. The empty piece left when the text begins with a marker gives -1.
        const qsizetype lineFeed = piece.indexOf(QLatin1Char('\n'));
        if (lineFeed <= 0) continue;  // no line feed, or nothing before it
        const QString name = piece.left(lineFeed).trimmed();
        const QString licence = piece.mid(lineFeed + 1).trimmed();
        if (!name.isEmpty() && !licence.isEmpty()) entries.append(LicenseEntry{{name}, licence});
    }
    return entries;
}

QList<LicenseEntry> systemLibraryLicenses(const QString& docFolder) {
    QList<LicenseEntry> entries;
    for (const auto& library : kSystemLibraries) {
        QFile file(docFolder + QLatin1Char('/') + QLatin1String(library.package) + QStringLiteral("/copyright"));
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QString text = withLineFeeds(QString::fromUtf8(file.readAll())).trimmed();
        // A file of nothing but white space is treated like an absent one, so no entry has an
        // empty text.
        if (text.isEmpty()) continue;
        entries.push_back({{QString::fromLatin1(library.name)}, text});
    }
    return entries;
}

}  // namespace vorblen
