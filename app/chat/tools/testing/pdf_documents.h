// PDFs that Debian's tools make from PostScript this file writes (ps2pdf, qpdf), their broken
// copies, and what Debian's pdftotext reads from each: the yardstick of the PDF text tests and the
// benchmark. Made once per suite; header-only.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace vorblen::test {

// Latin-1 accents in two fonts, two columns, a page of blanks and a last page.
inline const char* const kTextPostScript = R"PS(%!PS-Adobe-3.0
/reencode { findfont dup length dict begin { 1 index /FID ne { def } { pop pop } ifelse } forall
  /Encoding ISOLatin1Encoding def currentdict end definefont pop } def
/Serif /Times-Roman reencode
/Mono /Courier reencode
/Serif findfont 16 scalefont setfont
72 720 moveto (Caf\351 cr\350me br\373l\351e, na\357ve r\351sum\351) show
72 696 moveto (A second line in the serif font) show
/Mono findfont 12 scalefont setfont
72 660 moveto (fixed width: 0123456789 \374ber) show
showpage
/Serif findfont 11 scalefont setfont
/y 720 def
0 1 14 { /i exch def
  72 y moveto (Left column, line ) show i 3 string cvs show
  320 y moveto (Right column, line ) show i 3 string cvs show
  /y y 14 sub def } for
showpage
/Serif findfont 12 scalefont setfont
72 720 moveto (            ) show
showpage
72 720 moveto (The last page ends here.) show
showpage
)PS";

inline std::string manyPagesPostScript(int pages) {
    return "%!PS\n/Times-Roman findfont 14 scalefont setfont\n1 1 " + std::to_string(pages) +
           " { /n exch def 72 720 moveto (Page number ) show n 4 string cvs show\n"
           "72 700 moveto (Some words on this page) show showpage } for\n";
}

// One grey pattern, no text.
inline const char* const kImagePostScript = R"PS(%!PS
72 400 translate 300 300 scale
8 8 8 [8 0 0 8 0 0]
{ <00ff00ff00ff00ffff00ff00ff00ff0000ff00ff00ff00ffff00ff00ff00ff0000ff00ff00ff00ffff00ff00ff00ff0000ff00ff00ff00ffff00ff00ff00ff00> }
image
showpage
)PS";

// Debian's pdftotext as the Part's reader would give it: pages split at form feeds, each trimmed,
// the empty ones dropped, joined by an empty line; none when it fails or finds nothing.
inline std::optional<QString> pdftotextOf(const std::filesystem::path& pdf,
                                          const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"pdftotext", "-q", "-enc", "UTF-8"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {pdf.string(), "-"});
    const ProcessResult result = run_process(argv);
    if (result.exit_code != 0) return std::nullopt;
    QStringList pages;
    for (const QString& page : QString::fromStdString(result.out).split(u'\f')) {
        const QString trimmed = page.trimmed();
        if (!trimmed.isEmpty()) pages.append(trimmed);
    }
    if (pages.isEmpty()) return std::nullopt;
    return pages.join(QStringLiteral("\n\n"));
}

// White-space runs as one space, for comparing texts laid out by different programs.
inline std::optional<QString> squeezed(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    return text->simplified();
}

inline QByteArray pdfBytes(const std::filesystem::path& path) {
    QFile file(QString::fromStdString(path.string()));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class PdfDocuments {
public:
    // Empty while every document was made; else what went wrong.
    std::string problem;

    std::filesystem::path text, manyPages, image, encrypted, linearized, objectStreams, shifted, truncated, notPdf;

    PdfDocuments() {
        text = fromPostScript("text", kTextPostScript);
        manyPages = fromPostScript("pages500", manyPagesPostScript(500));
        image = fromPostScript("image", kImagePostScript);
        encrypted = dir_.file("encrypted.pdf");
        qpdf({"--encrypt", "user-secret", "owner-secret", "256", "--", text.string(), encrypted.string()});
        linearized = dir_.file("linearized.pdf");
        qpdf({"--linearize", text.string(), linearized.string()});
        objectStreams = dir_.file("object-streams.pdf");
        qpdf({"--object-streams=generate", text.string(), objectStreams.string()});
        // Every offset of a classic cross-reference table off by the comment put after the header.
        const std::filesystem::path plain = dir_.file("plain.pdf");
        qpdf({"--object-streams=disable", text.string(), plain.string()});
        QByteArray bytes = pdfBytes(plain);
        bytes.insert(bytes.indexOf('\n') + 1, "% these bytes move every object\n");
        shifted = write("shifted.pdf", bytes);
        const QByteArray whole = pdfBytes(text);
        truncated = write("truncated.pdf", whole.left(whole.size() / 2));
        notPdf = write("not.pdf", QByteArray("%PDF-1.7\nthis is no document at all\n%%EOF\n"));
    }

    std::filesystem::path write(const std::string& name, const QByteArray& bytes) {
        const std::filesystem::path path = dir_.file(name);
        std::ofstream(path, std::ios::binary).write(bytes.constData(), bytes.size());
        return path;
    }

private:
    std::filesystem::path fromPostScript(const std::string& name, const std::string& postScript) {
        const std::filesystem::path source = dir_.file(name + ".ps");
        const std::filesystem::path pdf = dir_.file(name + ".pdf");
        std::ofstream(source) << postScript;
        run({"ps2pdf", source.string(), pdf.string()});
        return pdf;
    }
    void qpdf(std::vector<std::string> argv) {
        argv.insert(argv.begin(), "qpdf");
        run(argv, 3);  // qpdf's "done, with warnings"
    }
    void run(const std::vector<std::string>& argv, int alsoFine = 0) {
        const ProcessResult result = run_process(argv, {}, std::chrono::seconds(120));
        const bool fine = result.exit_code == 0 || result.exit_code == alsoFine;
        if (!fine && problem.empty()) problem = argv[0] + " failed: " + result.err;
    }

    TempDir dir_;
};

}  // namespace vorblen::test
