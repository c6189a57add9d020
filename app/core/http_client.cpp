/*
 * Runs HTTP requests through one libcurl multi handle that Qt drives: socket notifiers and a timer
 * call drive(), which lets libcurl work and then collects finished transfers. HttpClient::start()
 * turns a request into an easy handle and an HttpExchange and attaches it to the shared
 * HttpClientCore. The libcurl callbacks store headers and body in HttpExchange::Private and post
 * deliverForCore(), which later opens the head latch, feeds the sink and opens the end latch, in
 * that order. Exchanges hold the core weakly and the core holds them as raw pointers, so an
 * exchange must leave m_running before it is destroyed.
 */
#include "app/core/http_client.h"

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <coroutine>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <curl/curl.h>
#include <sys/socket.h>

namespace vorblen {

namespace {

// Bytes received but not yet taken by the sink before receiving pauses; keeps a slow consumer
// from growing memory.
constexpr qsizetype kHighWater = 1 << 20;
// libcurl's receive buffer: fewer, larger chunks for downloads.
constexpr long kReceiveBuffer = 256 * 1024;

// A one-shot event that coroutines wait on. set() resumes the waiters in order, from the caller's
// stack, which is always the event loop here.
class Latch {
public:
    bool isSet() const { return m_set; }
    void set() {
        if (m_set) return;
        m_set = true;
        // The list is taken out before the loop because a resumed coroutine runs right here and
        // may touch the latch again. m_set is already true by then, so a new wait() passes
        // straight through and nobody is added to a list that will not be resumed.
        auto waiters = std::exchange(m_waiters, {});
        for (auto waiter : waiters) waiter.resume();
    }
    auto wait() {
        struct Awaiter {
            Latch* latch;
            bool await_ready() const noexcept { return latch->m_set; }
            void await_suspend(std::coroutine_handle<> waiter) { latch->m_waiters.push_back(waiter); }
            void await_resume() const noexcept {}
        };
        return Awaiter{this};
    }

private:
    bool m_set = false;
    std::vector<std::coroutine_handle<>> m_waiters;
};

// Doubling by hand: QByteArray::append of small pieces onto a large array copies the whole array
// far more often than doubling would (Qt 6.4), which made downloads CPU-bound.
void appendGrowing(QByteArray& buffer, QByteArrayView piece) {
    // With capacity 1000, size 900 and a piece of 200, the free 100 bytes are too few, so
    // max(2000, 1100) reserves 2000. The second argument wins when one piece is larger than
    // doubling provides, and when the buffer starts with no capacity.
    if (buffer.capacity() - buffer.size() < piece.size()) {
        buffer.reserve(std::max(2 * buffer.capacity(), buffer.size() + piece.size()));
    }
    buffer.append(piece);
}

// The statuses for which onHeaderLine expects libcurl to go on to another response. 300 and 304
// are left out, so they count as final answers.
bool isRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Sorts libcurl's codes into the application's error types: network, timeout, TLS, bad argument,
// and HttpProtocolError for the rest, which includes too many redirects. The transfer's own error
// text is preferred; the generic text for the code steps in when that is null or empty.
std::exception_ptr curlFailure(CURLcode code, const char* detail) {
    const QString message = QString::fromUtf8(detail && *detail ? detail : curl_easy_strerror(code));
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_INTERFACE_FAILED:
            return std::make_exception_ptr(SocketError(message));
        case CURLE_OPERATION_TIMEDOUT:
            return std::make_exception_ptr(TimeoutError(message));
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
            return std::make_exception_ptr(TlsError(message));
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return std::make_exception_ptr(ArgumentError(message));
        default:
            return std::make_exception_ptr(HttpProtocolError(message));
    }
}

// "DIRECT" → "" (no proxy at all); "PROXY host:port" or "host:port" → "http://host:port"; a proxy
// address with its scheme (and credentials), as the environment names one, goes on as it is.
QByteArray curlProxy(const QString& choice) {
    QString text = choice.trimmed();
    if (text.compare(QLatin1String("DIRECT"), Qt::CaseInsensitive) == 0) return QByteArray("");
    // "PROXY cache:3128" loses its first six characters and becomes "cache:3128", which then takes
    // the same path as a bare host and port.
    if (text.startsWith(QLatin1String("PROXY "), Qt::CaseInsensitive)) text = text.mid(6).trimmed();
    if (text.contains(QLatin1String("://"))) {
        static const QStringList schemes{QStringLiteral("http"),   QStringLiteral("https"),
                                         QStringLiteral("socks4"), QStringLiteral("socks4a"),
                                         QStringLiteral("socks5"), QStringLiteral("socks5h")};
        const QUrl url(text, QUrl::StrictMode);
        const QString path = url.path();
        // A missing port gives -1 here and is accepted, so libcurl's default for the scheme
        // applies; an explicit port 0 is refused. A path other than "/", a query or a fragment has
        // no meaning for a proxy and is refused too.
        if (!url.isValid() || !schemes.contains(url.scheme().toLower()) || url.host().isEmpty() || url.port() == 0 ||
            (!path.isEmpty() && path != QLatin1String("/")) || url.hasQuery() || url.hasFragment() ||
            text.contains(QLatin1Char(' '))) {
            // Names just the scheme, because the full text may carry a user name and password that
            // would otherwise end up in the error message.
            throw ArgumentError(QStringLiteral("proxy: ") + url.scheme() + QStringLiteral("://..."));
        }
        return text.toUtf8();
    }
    const QUrl parsed(QStringLiteral("http://") + text);
    if (text.isEmpty() || text.contains(QLatin1Char(' ')) || text.contains(QLatin1Char('/')) || !parsed.isValid() ||
        parsed.host().isEmpty() || parsed.port() <= 0) {
        throw ArgumentError(QStringLiteral("proxy: ") + choice);
    }
    return "http://" + text.toUtf8();
}

// Also catches a NUL byte, since these texts reach libcurl as C strings and would be cut off
// there. A CR or LF would end the header line early and let the remainder pass as further lines of
// the request.
bool hasLineBreak(QByteArrayView text) {
    return text.contains('\r') || text.contains('\n') || text.contains('\0');
}

void ensureCurl() {
    // A function-local static runs its initializer once. If that throws, the static stays
    // uninitialized and the next client tries again.
    static const bool ready = [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw StateError(QStringLiteral("libcurl"));
        return true;
    }();
    (void)ready;
}

}  // namespace

// Compares bytes exactly. It works because onHeaderLine stores names in lower case, so a caller
// passing "Location" finds nothing.
QByteArray HttpResponseHead::header(QByteArrayView lowerCaseName) const {
    for (const auto& [name, value] : headers) {
        if (name == lowerCaseName) return value;
    }
    return {};
}

// ---------------------------------------------------------------------------------------------

struct HttpExchange::Private {
    // Weak, so an exchange may outlive its client without keeping the connection pool alive.
    std::weak_ptr<HttpClientCore> core;
    CURL* easy = nullptr;
    bool attached = false;  // in the client's multi handle
    // libcurl does not copy this list or resolveList; both must stay until the easy handle has
    // been cleaned up.
    curl_slist* headerList = nullptr;
    curl_slist* resolveList = nullptr;
    // libcurl writes here during the transfer, so the array must live as long as the easy handle.
    char errorText[CURL_ERROR_SIZE] = {};
    QByteArray urlText;
    QByteArray proxyText;
    QByteArray caFile;
    QByteArray method;
    QByteArray resolveText;
    QList<QHostAddress> pinned;
    bool followRedirects = false;

    HttpResponseHead head;
    bool headComplete = false;
    QByteArray buffer;        // received, not yet given to the sink
    bool recvPaused = false;  // we told libcurl to stop receiving
    bool userPaused = false;
    HttpBodySink sink;

    QByteArray upload;
    // The bytes from uploadOffset to the end of upload are still unsent. writeBody appends at the
    // end, so a partly sent piece keeps its place.
    qsizetype uploadOffset = 0;
    bool streamedUpload = false;
    bool uploadEnded = true;
    bool sendPaused = false;  // libcurl waits for more request body

    // No more data will come, through success, failure or abort. This differs from endDelivered,
    // which turns true once finished() may return: in between, buffered bytes may still be waiting
    // for the sink.
    bool transferDone = false;
    bool aborted = false;
    // The first failure is kept; later ones do not replace it.
    std::exception_ptr error;
    // A delivery is already queued, so further events join it instead of posting their own.
    bool deliveryPosted = false;
    bool headDelivered = false;
    bool endDelivered = false;
    Latch headLatch;
    Latch endLatch;

    // Weak self, for the posted deliveries.
    std::weak_ptr<HttpExchange> self;

    void scheduleDelivery();
    void applyPause();
};

// Owns the multi handle with its connection pool, and connects libcurl's wishes about sockets and
// timeouts to Qt objects. It must be held by a shared_ptr, because drive() calls
// shared_from_this().
class HttpClientCore : public std::enable_shared_from_this<HttpClientCore> {
public:
    explicit HttpClientCore(HttpClientOptions options);
    ~HttpClientCore();

    const HttpClientOptions& options() const { return m_options; }
    void attach(HttpExchange* exchange);
    void detach(HttpExchange* exchange);
    void abortAll();
    int running() const { return static_cast<int>(m_running.size()); }
    int sockets() const { return static_cast<int>(m_watches.size()); }

private:
    struct Watch {
        QSocketNotifier* read = nullptr;
        QSocketNotifier* write = nullptr;
    };

    static int onSocket(CURL* easy, curl_socket_t socket, int what, void* user, void* socketUser);
    static int onTimer(CURLM* multi, long timeoutMs, void* user);
    void watch(curl_socket_t socket, int what);
    void drive(curl_socket_t socket, int events);
    void collectFinished();

    HttpClientOptions m_options;
    CURLM* m_multi = nullptr;
    // Destroyed after the destructor's body, so notifiers still exist while curl_multi_cleanup
    // calls back into watch().
    QObject m_context;  // parent of the notifiers and the timer
    QTimer* m_timer = nullptr;
    std::unordered_map<curl_socket_t, Watch> m_watches;
    // Raw pointers that do not keep an exchange alive. detach() or collectFinished() takes each
    // one out, and dropping the last shared_ptr to a running exchange cancels it through its
    // destructor.
    std::unordered_set<HttpExchange*> m_running;
};

// ---------------------------------------------------------------------------------------------
// libcurl callbacks. They only record what happened and post a delivery; no user code runs
// inside them, and they never call back into libcurl.

namespace {

// Called once per header line, and must return the full length: libcurl treats any other value as
// an error and ends the transfer.
size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
    auto* d = static_cast<HttpExchange::Private*>(user);
    const size_t length = size * count;
    if (d->headComplete) return length;  // trailers
    const QByteArrayView line(data, static_cast<qsizetype>(length));
    if (line.startsWith("HTTP/")) {
        // A new response: an interim one, a redirect being followed, or the final one.
        const QList<QByteArray> words = line.trimmed().toByteArray().split(' ');
        // "HTTP/1.1 200 OK" splits into three words and gives 200. A line without a readable
        // number gives 0, which the rest of the code reads as no response yet. Clearing the
        // headers keeps those of an interim or redirect response out of the final head.
        d->head.status = words.size() >= 2 ? words[1].toInt() : 0;
        d->head.headers.clear();
        return length;
    }
    const QByteArray trimmed = line.trimmed().toByteArray();
    if (trimmed.isEmpty()) {
        const int status = d->head.status;
        // The blank line ends one header block, but maybe not the last. A 103 is below 200 and is
        // passed over; a 302 with a Location is passed over while redirects are followed, and is
        // the final head when they are not.
        const bool followed = d->followRedirects && isRedirectStatus(status) && !d->head.header("location").isEmpty();
        if (status >= 200 && !followed) {
            d->headComplete = true;
            d->scheduleDelivery();
        }
        return length;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !d->head.headers.isEmpty()) {
        d->head.headers.back().second += ' ' + trimmed;  // an old-style folded line
        return length;
    }
    // Splits at the first colon, so "Date: 10:20" gives "date" and "10:20". A line with no colon,
    // or with nothing before it, is ignored.
    const qsizetype colon = trimmed.indexOf(':');
    if (colon > 0) {
        d->head.headers.append({trimmed.left(colon).trimmed().toLower(), trimmed.mid(colon + 1).trimmed()});
    }
    return length;
}

// Refuses a chunk whole or takes it whole. The size test comes before the append, so the buffer
// can end above the mark by one chunk: with 1,048,575 bytes held, 16,384 more are accepted and
// make 1,064,959, and the next chunk is refused. A user pause refuses the next chunk whatever the
// buffer holds.
size_t onBodyData(char* data, size_t size, size_t count, void* user) {
    auto* d = static_cast<HttpExchange::Private*>(user);
    const size_t length = size * count;
    if (d->userPaused || d->buffer.size() >= kHighWater) {
        d->recvPaused = true;  // libcurl keeps this chunk and offers it again after unpausing
        return CURL_WRITEFUNC_PAUSE;
    }
    if (!d->headComplete && d->head.status > 0) {
        d->headComplete = true;  // a body belongs to the final response
    }
    appendGrowing(d->buffer, QByteArrayView(data, static_cast<qsizetype>(length)));
    d->scheduleDelivery();
    return length;
}

// Hands libcurl the next part of the request body. With 100,000 bytes to send and room for 65,536,
// it returns 65,536, then 34,464, then 0, which means the end.
size_t onUploadData(char* buffer, size_t size, size_t count, void* user) {
    auto* d = static_cast<HttpExchange::Private*>(user);
    const qsizetype room = static_cast<qsizetype>(size * count);
    const qsizetype left = d->upload.size() - d->uploadOffset;
    if (left == 0) {
        if (d->uploadEnded) return 0;
        // More body is still to come, so 0 would end the request too early. The flag tells
        // writeBody and endBody that libcurl sleeps and must be woken.
        d->sendPaused = true;
        return CURL_READFUNC_PAUSE;
    }
    const qsizetype n = std::min(room, left);
    std::memcpy(buffer, d->upload.constData() + d->uploadOffset, static_cast<size_t>(n));
    d->uploadOffset += n;
    if (d->streamedUpload && d->uploadOffset == d->upload.size()) {
        d->upload.clear();  // sent: a long streamed body never accumulates
        d->uploadOffset = 0;
    }
    return static_cast<size_t>(n);
}

// libcurl sends a request again on a fresh connection when a reused one died before any answer;
// a whole body can be read again from its start, a streamed one is gone once sent.
int onUploadSeek(void* user, curl_off_t offset, int origin) {
    auto* d = static_cast<HttpExchange::Private*>(user);
    // An offset equal to the size is valid and makes the next read report the end. A streamed body
    // refuses, since onUploadData clears what it has sent, so libcurl fails the transfer instead
    // of sending a body with its start missing.
    if (d->streamedUpload || origin != SEEK_SET || offset < 0 || offset > d->upload.size()) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    d->uploadOffset = static_cast<qsizetype>(offset);
    return CURL_SEEKFUNC_OK;
}

// Every socket of the client is close-on-exec (an update script started later must not hold our
// connections), and a pinned request connects to nothing but its pinned addresses.
curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* d = static_cast<HttpExchange::Private*>(user);
    if (purpose == CURLSOCKTYPE_IPCXN && !d->pinned.isEmpty()) {
        // The resolve list built in start() covers one host and port. A redirect to another host
        // is looked up normally, and this check stops the connection if the result is not pinned.
        // The tolerant comparison lets an IPv4 address match its IPv6-mapped form.
        const QHostAddress target(reinterpret_cast<const sockaddr*>(&address->addr));
        bool allowed = false;
        for (const auto& pin : d->pinned) {
            allowed = allowed || pin.isEqual(target, QHostAddress::TolerantConversion);
        }
        if (!allowed) return CURL_SOCKET_BAD;
    }
    // The flag is set in the same call that creates the socket, so there is no moment in which a
    // process started meanwhile could inherit it.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

// Moves work out of libcurl's callbacks: the queued call runs in a later turn of the event loop.
// Several chunks arriving in one turn share one delivery, and the weak pointer lets a dropped
// exchange go without waiting for it.
void HttpExchange::Private::scheduleDelivery() {
    if (deliveryPosted) return;
    deliveryPosted = true;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [weak = self] {
            if (auto exchange = weak.lock()) exchange->deliverForCore();
        },
        Qt::QueuedConnection);
}

void HttpExchange::Private::applyPause() {
    if (!attached) return;
    // curl_easy_pause sets both directions at once, so the mask must name every direction that
    // stays paused. Callers clear their flag before calling; onBodyData may set recvPaused again
    // during the call, and clearing it afterwards would lose that.
    const int mask = (recvPaused ? CURLPAUSE_RECV : 0) | (sendPaused ? CURLPAUSE_SEND : 0);
    // May call onBodyData at once with what libcurl held back; that only buffers and posts.
    curl_easy_pause(easy, mask);
}

// ---------------------------------------------------------------------------------------------

HttpExchange::HttpExchange(std::unique_ptr<Private> state) : d(std::move(state)) {}

// The handle leaves the multi handle first, then is cleaned up, and the lists it refers to are
// freed last. If the core is already gone, its destructor has detached this exchange and attached
// is false.
HttpExchange::~HttpExchange() {
    if (d->attached) {
        if (auto core = d->core.lock()) core->detach(this);
    }
    if (d->easy) curl_easy_cleanup(d->easy);
    curl_slist_free_all(d->headerList);
    curl_slist_free_all(d->resolveList);
}

QCoro::Task<HttpResponseHead> HttpExchange::head() {
    auto self = shared_from_this();
    co_await d->headLatch.wait();
    // The latch also opens on failure. Without a complete head there is an error by then, set by
    // failForCore or transferDoneForCore. If the head did arrive and the body failed later, the
    // head is still returned and finished() reports the failure.
    if (!d->headComplete) std::rethrow_exception(d->error);
    co_return d->head;
}

void HttpExchange::setBodySink(HttpBodySink sink) {
    d->sink = std::move(sink);
    // deliverForCore lifts a receive pause only when a sink exists, so a paused transfer needs a
    // delivery now even with an empty buffer; no further chunk would arrive to trigger one.
    if (!d->buffer.isEmpty() || d->recvPaused) d->scheduleDelivery();
}

QCoro::Task<> HttpExchange::finished() {
    auto self = shared_from_this();
    co_await d->endLatch.wait();
    // Reached after the sink took the last byte, or after a failure. A response without a body
    // gets here even if no sink was set.
    if (d->error) std::rethrow_exception(d->error);
}

QCoro::Task<QByteArray> HttpExchange::readAll(qint64 limit) {
    auto self = shared_from_this();
    auto body = std::make_shared<QByteArray>();
    setBodySink([body, limit](QByteArray chunk) {
        // Checked before appending: with a limit of 100 and 60 bytes held, a chunk of 40 fits and
        // one of 41 throws. deliverForCore catches the exception, stops the transfer and stores
        // it, and finished() below throws it to the caller.
        if (body->size() + chunk.size() > limit) throw RangeError(QStringLiteral("body too large"));
        appendGrowing(*body, chunk);
    });
    co_await finished();
    co_return std::move(*body);
}

QCoro::Task<> HttpExchange::discardBody() {
    auto self = shared_from_this();
    setBodySink([](QByteArray) {});
    co_await finished();
}

// Sets a flag and makes no libcurl call. onBodyData refuses the next chunk, and deliverForCore
// holds back what is buffered. The end can still be delivered while paused if the buffer is empty.
void HttpExchange::pause() {
    d->userPaused = true;
}

void HttpExchange::resume() {
    if (!d->userPaused) return;
    d->userPaused = false;
    // Receiving is not restarted here but in the delivery, after the sink has taken the buffered
    // bytes, so order is kept and the buffer has room.
    d->scheduleDelivery();
}

void HttpExchange::writeBody(QByteArray chunk) {
    if (!d->streamedUpload || d->uploadEnded) throw StateError(QStringLiteral("request body is closed"));
    if (chunk.isEmpty()) return;
    appendGrowing(d->upload, chunk);
    // libcurl does not ask again by itself after a send pause. The flag is cleared first, as
    // applyPause builds its mask from it.
    if (d->sendPaused) {
        d->sendPaused = false;
        d->applyPause();
    }
}

void HttpExchange::endBody() {
    if (!d->streamedUpload || d->uploadEnded) return;
    d->uploadEnded = true;
    // Wakes a sleeping upload so that onUploadData runs once more, finds nothing left and returns
    // 0 to end the body.
    if (d->sendPaused) {
        d->sendPaused = false;
        d->applyPause();
    }
}

// Waiting coroutines are not resumed inside this call; failForCore posts a delivery that wakes
// them later. If another failure was stored first, they receive that one.
void HttpExchange::abort() {
    if (d->endDelivered) return;
    d->aborted = true;
    failForCore(std::make_exception_ptr(HttpAbortedError()));
}

bool HttpExchange::isFinished() const {
    return d->endDelivered;
}

qsizetype HttpExchange::bufferedForTesting() const {
    return d->buffer.size();
}

// Common way out for abort() and a throwing sink. It drops undelivered bytes, takes the transfer
// away from libcurl, and sets transferDone so that the posted delivery opens both latches.
void HttpExchange::failForCore(std::exception_ptr error) {
    if (d->endDelivered) return;
    if (!d->error) d->error = std::move(error);
    d->buffer.clear();
    if (d->attached) {
        if (auto core = d->core.lock()) core->detach(this);
    }
    d->transferDone = true;
    d->scheduleDelivery();
}

// Called by collectFinished once the handle has left the multi handle, hence just the flag is
// reset. A failure drops the undelivered bytes; after success they stay, and the end waits until
// the sink has taken them.
void HttpExchange::transferDoneForCore(int code) {
    d->attached = false;
    if (code != CURLE_OK) {
        if (!d->error) d->error = curlFailure(static_cast<CURLcode>(code), d->errorText);
        d->buffer.clear();
    } else if (!d->headComplete) {
        if (d->head.status > 0) {
            d->headComplete = true;  // e.g. a redirect that libcurl did not follow after all
        } else if (!d->error) {
            d->error = std::make_exception_ptr(HttpProtocolError(QStringLiteral("no response")));
        }
    }
    d->transferDone = true;
    d->scheduleDelivery();
}

// Runs from the event loop. Each step may run user code (resumed coroutines, the sink), which
// may pause, abort or drop this exchange; `self` keeps it alive to the end.
void HttpExchange::deliverForCore() {
    auto self = shared_from_this();
    // Cleared before anything else, so that events caused by the steps below can post a new
    // delivery.
    d->deliveryPosted = false;
    // A transfer that ended without a head opens the latch too, otherwise head() would wait
    // forever. A coroutine resumed here may set its sink at once, and the buffered body then
    // reaches it in this same pass.
    if (!d->headDelivered && (d->headComplete || d->transferDone)) {
        d->headDelivered = true;
        d->headLatch.set();
    }
    if (!d->headDelivered) return;
    if (d->sink && !d->userPaused && !d->buffer.isEmpty() && !d->error) {
        // The buffer is emptied before the sink runs, because the sink may call abort(), which
        // clears it, and the chunk must remain intact.
        QByteArray chunk = std::exchange(d->buffer, QByteArray());
        try {
            d->sink(std::move(chunk));
        } catch (...) {
            // This sets error and transferDone, so the last step below delivers the end in this
            // same pass.
            failForCore(std::current_exception());
        }
    }
    // Comes after the sink step so that the freed space counts. Without a sink the pause stays,
    // since nothing would take the bytes.
    if (d->recvPaused && !d->userPaused && d->buffer.size() < kHighWater && d->attached && d->sink) {
        d->recvPaused = false;
        d->applyPause();
    }
    if (d->transferDone && !d->endDelivered && (d->buffer.isEmpty() || d->error)) {
        // Set before the latch opens, so a resumed coroutine already sees isFinished() as true and
        // its abort() does nothing.
        d->endDelivered = true;
        d->sink = nullptr;  // drops what the sink holds
        d->endLatch.set();
    }
}

// ---------------------------------------------------------------------------------------------

HttpClientCore::HttpClientCore(HttpClientOptions options) : m_options(std::move(options)) {
    ensureCurl();
    m_multi = curl_multi_init();
    if (!m_multi) throw StateError(QStringLiteral("libcurl multi handle"));
    m_timer = new QTimer(&m_context);
    // Single-shot because libcurl asks for each timeout separately through onTimer.
    // CURL_SOCKET_TIMEOUT tells it that time has passed, not that a socket is ready.
    m_timer->setSingleShot(true);
    QObject::connect(m_timer, &QTimer::timeout, &m_context, [this] { drive(CURL_SOCKET_TIMEOUT, 0); });
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &HttpClientCore::onSocket);
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &HttpClientCore::onTimer);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
}

HttpClientCore::~HttpClientCore() {
    // The easy handles must be out of the multi handle before it is cleaned up.
    abortAll();
    // Closes the pooled connections; libcurl may still call onSocket to unwatch them.
    curl_multi_cleanup(m_multi);
}

// Adding the handle makes libcurl request a timeout through onTimer, so the transfer begins from
// the event loop. If adding fails, attached stays false and the exchange's destructor does not try
// to detach.
void HttpClientCore::attach(HttpExchange* exchange) {
    const CURLMcode added = curl_multi_add_handle(m_multi, exchange->d->easy);
    if (added != CURLM_OK) throw StateError(QString::fromUtf8(curl_multi_strerror(added)));
    exchange->d->attached = true;
    m_running.insert(exchange);
}

void HttpClientCore::detach(HttpExchange* exchange) {
    if (!exchange->d->attached) return;
    exchange->d->attached = false;
    m_running.erase(exchange);
    // An unfinished transfer's connection is closed, not pooled.
    curl_multi_remove_handle(m_multi, exchange->d->easy);
}

void HttpClientCore::abortAll() {
    // A copy, since detach() erases from m_running. The pointers remain valid through the loop
    // because abort() only posts and runs no handler that could destroy an exchange.
    const std::vector<HttpExchange*> running(m_running.begin(), m_running.end());
    for (auto* exchange : running) {
        detach(exchange);  // here, not through the exchange: its weak link is gone in our destructor
        exchange->abort();
    }
}

int HttpClientCore::onSocket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    static_cast<HttpClientCore*>(user)->watch(socket, what);
    return 0;
}

int HttpClientCore::onTimer(CURLM*, long timeoutMs, void* user) {
    auto* core = static_cast<HttpClientCore*>(user);
    if (timeoutMs < 0) {
        core->m_timer->stop();
    } else {
        // A timeout of 0 also goes through the timer and fires in the next turn; libcurl must not
        // be driven from inside its own callback. Starting again replaces the earlier deadline.
        core->m_timer->start(static_cast<int>(timeoutMs));
    }
    return 0;
}

// Applies libcurl's wish for one socket. Notifiers are created when first needed and then
// switched: after IN followed by OUT, the read notifier exists but is disabled and the write
// notifier is active.
void HttpClientCore::watch(curl_socket_t socket, int what) {
    if (what == CURL_POLL_REMOVE) {
        auto found = m_watches.find(socket);
        if (found == m_watches.end()) return;
        // The notifier may be the one whose signal is being delivered right now.
        for (QSocketNotifier* notifier : {found->second.read, found->second.write}) {
            if (!notifier) continue;
            // Disabled at once because libcurl may close the socket right after this call, while
            // deleteLater acts later. Erasing the entry matters as the system can give the same
            // number to a new socket, which needs fresh notifiers.
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
        m_watches.erase(found);
        return;
    }
    Watch& entry = m_watches[socket];
    const bool wantRead = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
    const bool wantWrite = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
    auto ensure = [&](QSocketNotifier*& notifier, QSocketNotifier::Type type, int events) {
        if (!notifier) {
            notifier = new QSocketNotifier(socket, type, &m_context);
            QObject::connect(notifier, &QSocketNotifier::activated, &m_context,
                             [this, socket, events] { drive(socket, events); });
        }
    };
    if (wantRead) ensure(entry.read, QSocketNotifier::Read, CURL_CSELECT_IN);
    if (wantWrite) ensure(entry.write, QSocketNotifier::Write, CURL_CSELECT_OUT);
    if (entry.read) entry.read->setEnabled(wantRead);
    if (entry.write) entry.write->setEnabled(wantWrite);
}

// The single entry for socket events and timeouts. Finished transfers are collected after each
// step, since libcurl only queues their messages.
void HttpClientCore::drive(curl_socket_t socket, int events) {
    auto keep = shared_from_this();
    int running = 0;
    curl_multi_socket_action(m_multi, socket, events, &running);
    collectFinished();
}

void HttpClientCore::collectFinished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode code = message->data.result;  // the message dies with the removal below
        HttpExchange* exchange = nullptr;
        // The pointer is the one start() stored with CURLOPT_PRIVATE. It is still valid: an
        // exchange that is destroyed first removes its handle, and its messages go with it.
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &exchange);
        m_running.erase(exchange);
        curl_multi_remove_handle(m_multi, easy);
        exchange->transferDoneForCore(code);
    }
}

// ---------------------------------------------------------------------------------------------

HttpClient::HttpClient(HttpClientOptions options) : m_core(std::make_shared<HttpClientCore>(std::move(options))) {}

// Exchanges can outlive the client. They are failed here, and their waiters resume from deliveries
// posted to the application.
HttpClient::~HttpClient() {
    m_core->abortAll();
}

std::shared_ptr<HttpExchange> HttpClient::start(HttpRequest request) {
    // Deliveries are posted to the application object; without it no result could arrive.
    if (!QCoreApplication::instance()) throw StateError(QStringLiteral("HTTP needs the application's event loop"));
    const QString scheme = request.url.scheme().toLower();
    if (!request.url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        request.url.host().isEmpty()) {
        throw ArgumentError(QStringLiteral("not an http(s) address: ") + request.url.toString());
    }
    auto d = std::make_unique<HttpExchange::Private>();
    d->core = m_core;
    d->proxyText = curlProxy(request.proxy);
    // A request's own pins replace the client's, they are not combined. With a proxy the socket
    // would go to the proxy's address, so pins could not be compared with the server's, and the
    // next check refuses the pair.
    if (request.pinnedAddresses.isEmpty()) request.pinnedAddresses = m_core->options().pinnedAddresses;
    if (!request.pinnedAddresses.isEmpty() && !d->proxyText.isEmpty()) {
        throw ArgumentError(QStringLiteral("pinned addresses need a direct connection"));
    }
    if (hasLineBreak(request.method) || request.method.isEmpty()) throw ArgumentError(QStringLiteral("method"));
    d->urlText = request.url.toEncoded();
    // Upper case, because the method is compared with "HEAD", "POST" and others below.
    d->method = request.method.toUpper();
    d->caFile = m_core->options().caFile.toUtf8();
    d->pinned = request.pinnedAddresses;
    d->followRedirects = request.followRedirects;
    d->streamedUpload = request.streamedBody;
    d->uploadEnded = !request.streamedBody;
    d->upload = std::move(request.body);

    for (const auto& [name, value] : request.headers) {
        // A colon inside a name would move the point where name and value are split.
        if (name.isEmpty() || hasLineBreak(name) || hasLineBreak(value) || name.contains(':')) {
            throw ArgumentError(QStringLiteral("header: ") + QString::fromLatin1(name));
        }
        // "Name;" is libcurl's form of a header with an empty value.
        const QByteArray line = value.isEmpty() ? name + ';' : name + ": " + value;
        d->headerList = curl_slist_append(d->headerList, line.constData());
    }
    // No "Expect: 100-continue" round trip before a body.
    d->headerList = curl_slist_append(d->headerList, "Expect:");
    if (!d->pinned.isEmpty()) {
        const int port = request.url.port(scheme == QLatin1String("https") ? 443 : 80);
        // libcurl's form is host:port:addresses. With an IPv4 address A and an IPv6 address B on
        // the https default port, the entry reads "host:443:A,[B]". The URL keeps the host name,
        // so the certificate is still checked against that name.
        QByteArray entry = request.url.host(QUrl::FullyEncoded).toUtf8() + ':' + QByteArray::number(port) + ':';
        for (qsizetype i = 0; i < d->pinned.size(); ++i) {
            const QHostAddress& address = d->pinned[i];
            if (i > 0) entry += ',';
            entry += address.protocol() == QAbstractSocket::IPv6Protocol ? '[' + address.toString().toUtf8() + ']'
                                                                         : address.toString().toUtf8();
        }
        d->resolveText = entry;
        d->resolveList = curl_slist_append(d->resolveList, d->resolveText.constData());
    }

    CURL* easy = curl_easy_init();
    if (!easy) throw StateError(QStringLiteral("libcurl easy handle"));
    // Stored before the state moves into the exchange, whose destructor then cleans the handle up
    // if a later step throws. p stays valid after the move, as the unique_ptr hands over the same
    // object.
    d->easy = easy;
    auto* p = d.get();
    std::shared_ptr<HttpExchange> exchange(new HttpExchange(std::move(d)));
    p->self = exchange;

    curl_easy_setopt(easy, CURLOPT_PRIVATE, exchange.get());
    curl_easy_setopt(easy, CURLOPT_URL, p->urlText.constData());
    // Keeps libcurl from using signals for timeouts, which would affect the whole process.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, p->errorText);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects));
    // Never off: there is deliberately no option for it.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (!p->caFile.isEmpty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, p->caFile.constData());
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);  // only that file, not the system folder too
    }
    curl_easy_setopt(easy, CURLOPT_PROXY, p->proxyText.constData());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");  // the environment's no_proxy does not override us
    // Without this, onHeaderLine would see the proxy's 200 answer to CONNECT and take it for the
    // final response.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Zero or less means the client's value. This bounds connecting alone; no limit on the whole
    // transfer is set here.
    const auto connectTimeout =
        request.connectTimeout.count() > 0 ? request.connectTimeout : m_core->options().connectTimeout;
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, p->headerList);
    if (p->resolveList) curl_easy_setopt(easy, CURLOPT_RESOLVE, p->resolveList);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, p);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeaderLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, p);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBodyData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, p);

    // POST, PUT and PATCH count as having a body even when it is empty, so they send a length of
    // 0. HEAD is tested first and ignores a given body.
    const bool hasBody =
        p->streamedUpload || !p->upload.isEmpty() || p->method == "POST" || p->method == "PUT" || p->method == "PATCH";
    if (p->method == "HEAD") {
        // Tells libcurl that no body follows; with the method name alone it would wait for the
        // announced length.
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (hasBody) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &onUploadData);
        curl_easy_setopt(easy, CURLOPT_READDATA, p);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &onUploadSeek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, p);
        if (!p->streamedUpload) {
            // Known length: Content-Length. Unknown (streamed): chunked transfer coding.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(p->upload.size()));
        }
        // Changes just the word in the request line; the body is still sent the way POST sends it.
        if (p->method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, p->method.constData());
    } else if (p->method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, p->method.constData());
    }

    // Last, once all options are set. If it throws, the exchange's destructor releases the handle
    // and the lists.
    m_core->attach(exchange.get());
    return exchange;
}

// The body may arrive while head() is awaited; it waits in the buffer until readAll sets a sink.
// Any failure, including a body over maxBody, throws and discards the partial reply.
QCoro::Task<HttpReply> HttpClient::fetch(HttpRequest request, qint64 maxBody) {
    auto exchange = start(std::move(request));
    HttpReply reply;
    reply.head = co_await exchange->head();
    reply.body = co_await exchange->readAll(maxBody);
    co_return reply;
}

void HttpClient::abortAll() {
    m_core->abortAll();
}

// Counts transfers still attached to libcurl. One that has finished but whose end is not yet
// delivered is no longer included.
int HttpClient::runningForTesting() const {
    return m_core->running();
}

int HttpClient::socketsForTesting() const {
    return m_core->sockets();
}

}  // namespace vorblen
