// Plain text of a ZIP-packaged document held in memory: Office Open XML documents, presentations
// and workbooks (docx, pptx, xlsx), OpenDocument text, spreadsheets and presentations (odt, ods,
// odp) and EPUB books. The members decide the reader, not the file's extension. A small ZIP walk
// of its own (central directory, stored and deflated members, no ZIP64 or encryption) and fixed
// scanning rules over the XML text: no XML parser, styling and layout dropped.
//
// Guarantees: never throws; hostile archives cost bounded memory and time: a member inflates to
// 64 MiB at most (else it is skipped), members used add up to 30 MiB at most (reading stops
// there with the text so far), one document inflates 256 MiB at most in all, and a member once
// found too large is not inflated again. Every scan is one forward pass over its member. Pure;
// any thread (large inputs belong on a worker).
#pragma once

#include <QByteArrayView>
#include <QString>
#include <optional>

namespace vorblen {

// The document's text, or none: no ZIP, nothing of the chosen kind readable, a corrupt deflate
// stream, a member name past the end, a malformed escape.
std::optional<QString> officeText(QByteArrayView bytes);

}  // namespace vorblen
