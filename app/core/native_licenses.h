// The licence texts the program shows on its licence page: a registry of collectors (run only
// when the page asks, so a missing text never affects start-up), the collector of the texts
// bundled as resources under "assets/licenses/", and the parsers of the two aggregate formats
// those texts come in. Main thread.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

namespace vorblen {

struct LicenseEntry {
    QStringList packages;
    QString text;  // paragraphs separated by line breaks
    bool operator==(const LicenseEntry&) const = default;
};

using LicenseCollector = std::function<QList<LicenseEntry>()>;

class LicenseRegistry {
public:
    static void addCollector(LicenseCollector collector);
    // Every collector's entries, in the order the collectors were added; a collector's failure
    // propagates.
    static QList<LicenseEntry> collect();
    static void clearForTesting();
};

// The bundled texts: the fixed files first, then the entries of "native-packages.txt". A
// missing resource is a StateError naming it.
QList<LicenseEntry> bundledLicenses();

// The licences of the libraries the program links from the system: each package's Debian
// copyright file under the folder; a package without one is left out.
QList<LicenseEntry> systemLibraryLicenses(const QString& docFolder = QStringLiteral("/usr/share/doc"));

// Sections separated by lines of twenty or more "=": whatever precedes the first separator is
// ignored, then header and licence text alternate. Each non-blank header line names a package by
// its first word ("asio 1.22" names asio); a pair needs a name and a non-empty text.
QList<LicenseEntry> nativeLicenseSections(const QString& text);

// Sections that each begin with a line "@@@ " and the package's name, the licence text on the
// following lines. The text before the first marker counts as a section of its own.
QList<LicenseEntry> pdfiumLicenseSections(const QString& text);

}  // namespace vorblen
