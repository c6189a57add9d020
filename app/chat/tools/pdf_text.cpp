/*
 * Turns PDF bytes into text on one dedicated thread. Both entry points queue a job through the
 * same helper, which picks the calling thread's target or else the shared service; the job carries
 * a promise, and its future brings the answer back, awaited by a coroutine or blocked on by a
 * worker. The queue and the stop flag share one lock, and the observer for tests has a lock of its
 * own. A job without text is answered with an empty optional, so the future still holds a result.
 */
#include "app/chat/tools/pdf_text.h"

#include <QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

namespace vorblen {

namespace {

using PdfResult = std::optional<QString>;

std::mutex& observerLock() {
    static std::mutex lock;
    return lock;
}

std::function<void(bool)>& observer() {
    static std::function<void(bool)> current;
    return current;
}

void observe(bool started) {
    // The lock stays held during the call, so once the observer has been replaced no call into the
    // old one is still running. An observer must therefore not replace itself from inside the
    // call.
    std::lock_guard lock(observerLock());
    if (observer()) observer()(started);
}

void dropPopplerMessage(const std::string&, void*) {}

PdfResult extractHere(const QByteArray& bytes, int maxPages) {
    try {
        // The size goes to poppler as an int, so anything above INT_MAX is turned away before the
        // cast.
        if (bytes.isEmpty() || bytes.size() > INT_MAX) return std::nullopt;
        // Reads the caller's bytes in place; they outlive the document.
        const std::unique_ptr<poppler::document> document(
            poppler::document::load_from_raw_data(bytes.constData(), int(bytes.size())));
        if (!document || document->is_locked()) return std::nullopt;
        QString text;
        // With maxPages at zero or below, the loop reads no page and the answer is none.
        const int pages = std::min(document->pages(), maxPages);
        for (int index = 0; index < pages; ++index) {
            const std::unique_ptr<poppler::page> page(document->create_page(index));
            if (!page) return std::nullopt;
            const poppler::byte_array utf8 =
                page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
            const QString pageText = QString::fromUtf8(utf8.data(), qsizetype(utf8.size())).trimmed();
            if (pageText.isEmpty()) continue;
            text += pageText;
            text += QLatin1String("\n\n");
        }
        text = text.trimmed();
        if (text.isEmpty()) return std::nullopt;
        return text;
    } catch (...) {
        // An exception that left this function would end the service thread, and the program with
        // it.
        return std::nullopt;
    }
}

}  // namespace

class PdfService {
public:
    PdfService() : m_thread([this] { serve(); }) {}
    ~PdfService() {
        {
            // Set under the lock, or the thread could test the condition, miss this change and
            // then sleep through the notification.
            std::lock_guard lock(m_lock);
            m_stopping = true;
        }
        m_wake.notify_one();
        // Jobs still queued are answered first, so this can take as long as they do.
        m_thread.join();
    }
    PdfService(const PdfService&) = delete;
    PdfService& operator=(const PdfService&) = delete;

    QFuture<PdfResult> submit(QByteArray bytes, int maxPages) {
        auto promise = std::make_shared<QPromise<PdfResult>>();
        QFuture<PdfResult> future = promise->future();
        promise->start();
        {
            std::lock_guard lock(m_lock);
            m_jobs.push_back(Job{std::move(bytes), maxPages, std::move(promise)});
        }
        m_wake.notify_one();
        return future;
    }

private:
    struct Job {
        QByteArray bytes;
        int maxPages;
        std::shared_ptr<QPromise<PdfResult>> promise;
    };

    void serve() {
        poppler::set_debug_error_function(&dropPopplerMessage, nullptr);
        while (true) {
            Job job;
            {
                std::unique_lock lock(m_lock);
                m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
                if (m_jobs.empty()) return;  // stopping, with nothing left to answer
                // Extraction runs after the lock is released, so new requests can queue while a
                // long document is read.
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            observe(true);
            PdfResult result = extractHere(job.bytes, job.maxPages);
            job.bytes = QByteArray();
            // Reported before finish(), so whoever receives the answer can rely on the observer
            // having seen the job end.
            observe(false);
            job.promise->addResult(std::move(result));
            job.promise->finish();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    std::thread m_thread;  // last: it starts once the rest is made
};

namespace {

PdfServicePort& currentTarget() {
    thread_local PdfServicePort target;
    return target;
}

PdfServicePort programService() {
    static const PdfServicePort service = std::make_shared<PdfService>();
    return service;
}

QFuture<PdfResult> submitHere(QByteArray bytes, int maxPages) {
    return pdfServicePort()->submit(std::move(bytes), maxPages);
}

}  // namespace

PdfServicePort pdfServicePort() {
    if (const PdfServicePort& target = currentTarget()) return target;
    return programService();
}

PdfServicePort pdfServiceTarget() {
    return currentTarget();
}

void setPdfServiceTarget(PdfServicePort port) {
    currentTarget() = std::move(port);
}

QCoro::Task<std::optional<QString>> extractPdfText(QByteArray bytes, int maxPages) {
    QFuture<PdfResult> future = submitHere(std::move(bytes), maxPages);
    co_await future;
    co_return future.result();
}

// On the service's own thread this would wait for a job queued behind the one that is running.
std::optional<QString> waitForPdfText(QByteArray bytes, int maxPages) {
    QFuture<PdfResult> future = submitHere(std::move(bytes), maxPages);
    future.waitForFinished();
    return future.result();
}

void setPdfJobObserverForTesting(std::function<void(bool started)> replacement) {
    std::lock_guard lock(observerLock());
    observer() = std::move(replacement);
}

}  // namespace vorblen
