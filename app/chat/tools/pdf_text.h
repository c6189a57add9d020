// The text layer of a PDF held in memory, page by page, through poppler.
//
// One thread of the program owns poppler: the PDF service, started on first use, reads one
// document at a time in the order the requests arrive, so a long document never stalls the
// window and two documents never share the engine. On the main thread extractPdfText is a task
// that completes when the service has answered; a worker thread calls waitForPdfText, which
// blocks until its turn has come and gone. Jobs never fail and have no time limit: a locked,
// damaged or unreadable document, or one without a text layer, gives none. The bytes move to the
// service without a copy. poppler's own messages, which can quote the document, go nowhere.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace vorblen {

inline constexpr int kPdfMaxPages = 300;

class PdfService;
// The handle of the service; copies may go to any thread.
using PdfServicePort = std::shared_ptr<PdfService>;

// The calling thread's target when it has one, else the program's service.
PdfServicePort pdfServicePort();
// The service this thread's PDF requests go to; unset (the program's service) until a worker's
// wrapper sets the port it got on the main thread.
PdfServicePort pdfServiceTarget();
void setPdfServiceTarget(PdfServicePort port);

// Each page's text (reading order, as pdftotext gives it) trimmed; the non-empty ones, at most
// the first `maxPages` pages, joined by an empty line; none when nothing is left. Main thread.
QCoro::Task<std::optional<QString>> extractPdfText(QByteArray bytes, int maxPages = kPdfMaxPages);
// The same from any thread but the service's own, blocking until the answer.
std::optional<QString> waitForPdfText(QByteArray bytes, int maxPages = kPdfMaxPages);

// Called on the service's thread as each job starts (true) and ends (false); empty to stop.
void setPdfJobObserverForTesting(std::function<void(bool started)> observer);

}  // namespace vorblen
