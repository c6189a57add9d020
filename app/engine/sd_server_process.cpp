/*
 * Runs an image server as a child process on the loopback address and sends it image jobs over
 * HTTP. Starting launches the child and probes it until it answers, then hands out a session with
 * the port; generating an image takes that session, submits a job and polls it until it ends or
 * its time is up. The process object, exit record, pid and generation counter are shared by start,
 * stop and the child's finished handler. Since other calls can run, or the object can go away,
 * during a co_await, the code checks these again afterwards. A running child must be stopped
 * before the next start.
 */
#include "app/engine/sd_server_process.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <csignal>

#include "app/core/errors.h"
#include "app/core/http_client.h"
#include "app/engine/stream_line_reader.h"

namespace vorblen {

using namespace std::chrono_literals;

namespace {

// Fixed by the image server's interface.
constexpr char kCapabilitiesPath[] = "/sdcpp/v1/capabilities";
constexpr char kSubmitPath[] = "/sdcpp/v1/img_gen";
// Ends in a slash because the escaped job id is appended directly.
constexpr char kJobsPath[] = "/sdcpp/v1/jobs/";
// Counted on the resolved step number: 12 steps ask for the cache, 11 do not.
constexpr int kStepCacheMinSteps = 12;
// Values we chose.
constexpr auto kSdConnectTimeout = 2s;
// Also serves as the deadline of a cancel request and as the extra time a last poll gets past the
// job's limit.
constexpr auto kOpenAndHeadTimeout = 6s;  // 3 s to open, 3 s for the answer's head
constexpr auto kSdBodyTimeout = 3s;
constexpr qint64 kSdMaxProbeBody = 1 << 20;
constexpr qint64 kMaxJobAnswer = 512LL << 20;  // a few large PNGs in base64

// The status is kept even when the body can't be parsed, so callers can still report it.
struct Answer {
    int status = 0;
    Json body;  // null when empty or not JSON
};

// One exchange, read whole as strict UTF-8 (FormatError otherwise). `deadline`, when set, aborts
// the exchange once it passes.
QCoro::Task<Answer> exchange(HttpClient* client, QByteArray method, QUrl url, QByteArray body,
                             std::optional<std::chrono::milliseconds> deadline, qint64 limit) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    if (!body.isEmpty())
        request.headers.append({QByteArray("content-type"), QByteArray("application/json; charset=utf-8")});
    request.body = std::move(body);
    // The handle is copied into the timer's handler. The timer lives in the coroutine frame, so it
    // is gone once the exchange returns or throws and can't abort anything later.
    const auto running = client->start(std::move(request));
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [running] { running->abort(); });
    // One timer covers head and body together. A deadline of zero or less becomes 1 ms, so the
    // abort still arrives through the timer.
    if (deadline) timer.start(std::max(*deadline, std::chrono::milliseconds(1)));
    const HttpResponseHead head = co_await running->head();
    const QByteArray bytes = co_await running->readAll(limit);
    const QString text = decodeStrictUtf8(bytes);
    Answer answer{head.status, Json()};
    if (!text.isEmpty()) {
        // With exceptions off, bad JSON gives a discarded value; the next line turns it into null,
        // so an is_object check is enough for callers.
        answer.body = Json::parse(text.toStdString(), nullptr, false);
        if (answer.body.is_discarded()) answer.body = Json();
    }
    co_return answer;
}

// Readiness probe with its own limits, capped by what is left of the readiness limit.
QCoro::Task<bool> capabilitiesAnswer(HttpClient* client, QUrl url, std::chrono::milliseconds left) {
    HttpRequest request;
    request.url = std::move(url);
    request.connectTimeout = kSdConnectTimeout;
    const auto running = client->start(std::move(request));
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [running] { running->abort(); });
    // With 1.5 s left the head gets 1.5 s, with 20 s left it gets 6 s. The lower bound keeps the
    // interval positive.
    timer.start(std::clamp<std::chrono::milliseconds>(left, 1ms, kOpenAndHeadTimeout));
    const HttpResponseHead head = co_await running->head();
    // Starting the timer again replaces the head's limit, so a slow head does not eat into the
    // body's time.
    timer.start(std::clamp<std::chrono::milliseconds>(left, 1ms, kSdBodyTimeout));
    const QByteArray bytes = co_await running->readAll(kSdMaxProbeBody);
    const QString text = decodeStrictUtf8(bytes);
    const Json body = Json::parse(text.toStdString(), nullptr, false);
    // An empty or broken body parses to a discarded value, which is no object, so it counts as not
    // ready.
    co_return head.status == 200 && body.is_object();
}

// Strings are returned without the quotes that dump would add; a number 5 gives "5" and null gives
// "null".
QString jsonText(const Json& value) {
    if (value.is_string()) return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(value.dump());
}

// Rethrows the stored error just to sort it by type.
bool isConnectionFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const SocketError&) {
        return true;
    } catch (const HttpProtocolError&) {
        return true;
    } catch (const TimeoutError&) {
        return true;  // the client's own connect limit: the socket never opened
    } catch (...) {
        return false;
    }
}

// Parameters are taken by value because the coroutine frame must hold them across suspensions; the
// client is only borrowed and must outlive the job.
QCoro::Task<ImageResult> runJob(HttpClient* client, ImageSession session, ImageSetup setup, ImageRequest request,
                                std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
    QElapsedTimer clock;
    clock.start();
    // Goes negative once the limit has passed. The clock starts before the submit, so that time
    // counts too.
    const auto left = [&] { return limit - std::chrono::milliseconds(clock.elapsed()); };
    const Json body = imageRequestBody(setup, request);
    const QUrl submitUrl(session.baseUrl() + QLatin1String(kSubmitPath));
    const QByteArray submitBody = QByteArray::fromStdString(body.dump());
    const QByteArray post = "POST";
    const QByteArray get = "GET";
    const QByteArray noBody;
    const std::optional<std::chrono::milliseconds> noDeadline;
    const Answer submitted = co_await exchange(client, post, submitUrl, submitBody, noDeadline, kMaxJobAnswer);
    // A full queue gets its own kind, so a caller can tell it from a job that failed.
    if (submitted.status == 429) throw ImageEngineException(QStringLiteral("busy"), QStringLiteral("queue full"));
    // The order matters: "id" is looked up in a const object, where a missing key must be ruled
    // out first.
    const bool accepted = (submitted.status == 200 || submitted.status == 202) && submitted.body.is_object() &&
                          submitted.body.contains("id") && submitted.body["id"].is_string();
    if (!accepted) {
        throw ImageEngineException(QStringLiteral("failed"), QStringLiteral("submit %1").arg(submitted.status));
    }
    // One path segment, whatever the id holds.
    const QByteArray jobPath = session.baseUrl().toUtf8() + kJobsPath +
                               QUrl::toPercentEncoding(QString::fromStdString(submitted.body["id"].get<std::string>()));
    // Reads the path as already encoded, so an id "a/b" stays "a%2Fb" and is not taken for two
    // segments.
    const QUrl jobUrl = QUrl::fromEncoded(jobPath, QUrl::StrictMode);
    const QUrl cancelUrl = QUrl::fromEncoded(jobPath + "/cancel", QUrl::StrictMode);

    for (;;) {
        // Checked before a new poll, not after one, so a job found completed by a poll that ended
        // late is still returned.
        if (left() < 0ms) {
            try {
                const std::optional<std::chrono::milliseconds> cancelDeadline = kOpenAndHeadTimeout;
                co_await exchange(client, post, cancelUrl, noBody, cancelDeadline, kSdMaxProbeBody);
            } catch (...) {
                // the job is over for us either way
            }
            throw ImageEngineException(QStringLiteral("timeout"), QStringLiteral("job ran past its limit"));
        }
        // Sleeping comes first, so even a quick job is seen one poll interval after the submit at
        // the earliest.
        co_await QCoro::sleepFor(poll);
        Answer polled;
        try {
            // A poll that hangs is given up a little after the limit, so the job can still be cancelled.
            const std::optional<std::chrono::milliseconds> deadline = std::max(left(), 0ms) + kOpenAndHeadTimeout;
            // With 10 s left a poll may take 16 s; with nothing left, 6 s.
            polled = co_await exchange(client, get, jobUrl, noBody, deadline, kMaxJobAnswer);
        } catch (const HttpAbortedError&) {
            // Our own deadline lies beyond the limit, so an abort it causes finds no time left and
            // goes back to the top, where the job is cancelled. An abort with time left is passed
            // on.
            if (left() < 0ms) continue;
            throw;
        }
        if (polled.status != 200 || !polled.body.is_object()) {
            throw ImageEngineException(QStringLiteral("failed"), QStringLiteral("poll %1").arg(polled.status));
        }
        // A missing or other status matches none of the words below, and polling goes on.
        const Json status = polled.body.value("status", Json());
        if (status == "completed") {
            ImageResult result;
            const Json resultField = polled.body.value("result", Json());
            if (resultField.is_object() && resultField.contains("images") && resultField["images"].is_array()) {
                for (const Json& image : resultField["images"]) {
                    // Entries without image text are skipped; a completed job with none at all is
                    // reported as failed.
                    if (image.is_object() && image.contains("b64_json") && image["b64_json"].is_string()) {
                        result.images.append(QString::fromStdString(image["b64_json"].get<std::string>()));
                    }
                }
            }
            if (result.images.isEmpty()) throw ImageEngineException(QStringLiteral("failed"), QStringLiteral("empty"));
            // Sizes come from the request body, where the defaults are already filled in, not from
            // the image data.
            result.width = body["width"].get<int>();
            result.height = body["height"].get<int>();
            result.elapsed = std::chrono::milliseconds(clock.elapsed());
            co_return result;
        }
        if (status == "failed" || status == "cancelled") {
            const Json error = polled.body.value("error", Json());
            QString detail;
            // An error object without a code gives the detail "null"; without an error object the
            // detail stays empty.
            if (error.is_object()) detail = jsonText(error.value("code", Json()));
            throw ImageEngineException(QStringLiteral("failed"), detail);
        }
    }
}

}  // namespace

// The text is built from the kind and the detail, so both members must be declared before m_utf8
// in the class.
ImageEngineException::ImageEngineException(QString kind, QString detail)
    : m_kind(std::move(kind)), m_detail(std::move(detail)), m_utf8(text().toStdString()) {}

QString ImageEngineException::text() const {
    return QStringLiteral("ImageEngineException(%1: %2)").arg(m_kind, m_detail);
}

SdServerProcess::SdServerProcess(SdServerLimits limits, QObject* parent) : QObject(parent), m_limits(limits) {}

SdServerProcess::~SdServerProcess() {
    if (m_process) {
        // Cut off first, so the finished handler can't run on an object being destroyed.
        m_process->disconnect(this);
        // A negative pid signals the whole process group. The guard on m_pid matters because 0
        // would hit our own group, and the exit flag avoids a pid that may already belong to
        // another process.
        if (!m_exitedFlag && m_pid > 0) ::kill(static_cast<pid_t>(-m_pid), SIGKILL);
        m_process.reset();  // reaps: the kill above makes this quick
    }
    // The group's destructor ends whatever is left in it.
}

QCoro::Task<ImageSession> SdServerProcess::start(std::optional<QString> backend, QString executable, QString modelPath,
                                                 ImageSetup setup, int threads) {
    if (m_process) throw StateError(QStringLiteral("Previous engine must stop first"));
    // A new number makes the liveness check of an earlier start fail.
    const quint64 generation = ++m_generation;
    const ImageSession session{pickFreeLoopbackPort()};
    QStringList arguments{QStringLiteral("--listen-ip"), QStringLiteral("127.0.0.1"), QStringLiteral("--listen-port"),
                          QString::number(session.port)};
    arguments << setup.serverArguments(modelPath, backend) << QStringLiteral("-t") << QString::number(threads);
    // Both outputs go to the null device, so nothing the server prints can fill a pipe and stall it.
    m_process = launchOwnedProcess(executable, arguments, QFileInfo(executable).absolutePath());
    m_pid = m_process->processId();
    m_exitedFlag = false;
    // Shared between this object, the handler and the waiting calls, so it outlives a stop that
    // resets m_exit. Its address also identifies the run.
    const auto exit = std::make_shared<ProcessExit>();
    m_exit = exit;
    QProcess* child = m_process.get();
    connect(child, &QProcess::finished, this, [this, child, exit](int code, QProcess::ExitStatus status) {
        // A late signal from an earlier child must not mark the current one as ended.
        if (m_process.get() == child) m_exitedFlag = true;
        // A child ended by a signal is reported the way shells do it: signal 9 gives 137.
        exit->end(status == QProcess::CrashExit ? 128 + code : code);
    });

    QPointer self = this;
    std::exception_ptr error;
    try {
        // Inside the try block, so a failed attach also stops the child just launched.
        m_ownership.attach(m_pid);
        // The QPointer is tested first, since the members can't be read once the object is gone.
        // The other tests fail after the child's exit, a stop or another start.
        std::function<bool()> alive = [self, exit, generation] {
            return self && self->m_exit == exit && !self->m_exitedFlag && self->m_generation == generation;
        };
        auto waiting = waitForImageEngine(session, std::move(alive), m_limits.ready, m_limits.readyPoll);
        co_await std::move(waiting);
        co_return session;
    } catch (...) {
        // Stored because co_await is not allowed inside a catch block.
        error = std::current_exception();
    }
    // Stops only the run this call launched; a stop and a new start in the meantime would have put
    // another exit record in m_exit.
    if (self && m_exit == exit) {
        try {
            co_await stop();
        } catch (...) {
        }
    }
    std::rethrow_exception(error);
}

QCoro::Task<> SdServerProcess::stop() {
    // Raised even without a process, and before any wait, so a start still probing gives up at its
    // next check.
    ++m_generation;
    if (!m_process) {
        m_ownership.close();
        co_return;
    }
    const auto exit = m_exit;
    if (!m_exitedFlag && m_pid > 0) ::kill(static_cast<pid_t>(-m_pid), SIGKILL);
    // Waits only when the end is still to come; a signal already sent would be missed and the wait
    // would last its full limit.
    if (!exit->hasEnded()) {
        QPointer self = this;
        // Past the limit the child counts as ended (-1); closing the group below still kills it.
        auto ending = qCoro(exit.get(), &ProcessExit::ended, m_limits.stop);
        co_await std::move(ending);
        if (!self) co_return;
    }
    if (m_exit != exit) co_return;  // a stop that ran meanwhile has finished the job
    m_ownership.close();
    // After this the old child can't touch the state that is reset below while it waits for
    // deletion.
    m_process->disconnect(this);
    // Not deleted here: this may run inside the process's own finished signal.
    m_process.release()->deleteLater();
    m_exit.reset();
    m_exitedFlag = false;
    m_pid = 0;
}

QCoro::Task<> waitForImageEngine(ImageSession session, std::function<bool()> alive, std::chrono::milliseconds limit,
                                 std::chrono::milliseconds poll) {
    HttpClient client(HttpClientOptions{.connectTimeout = kSdConnectTimeout, .caFile = {}, .pinnedAddresses = {}});
    const QUrl url(session.baseUrl() + QLatin1String(kCapabilitiesPath));
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // Asked on every round before the time limit, so a child that died is reported as such and
        // not as a timeout.
        if (!alive()) throw StateError(QStringLiteral("Image engine exited before ready"));
        const auto left = limit - std::chrono::milliseconds(clock.elapsed());
        if (left <= 0ms) throw TimeoutError(QStringLiteral("Image engine was not ready in time"));
        bool ready = false;
        try {
            ready = co_await capabilitiesAnswer(&client, url, left);
        } catch (...) {
            ready = false;  // not yet: refused, timed out, not JSON, ...
        }
        // The child may have exited or been stopped during the probe, so a good answer alone is
        // not enough; otherwise the next round throws.
        if (ready && alive()) co_return;
        co_await QCoro::sleepFor(poll);
    }
}

QCoro::Task<ImageResult> generateImage(ImageSession session, ImageSetup setup, ImageRequest request,
                                       std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
    // The client closes at once when this call ends, however it ends.
    HttpClient client;
    try {
        auto job = runJob(&client, session, std::move(setup), std::move(request), limit, poll);
        // Awaited inside the try block; returning the task itself would let its errors bypass the
        // handlers below.
        co_return co_await std::move(job);
    } catch (const ImageEngineException&) {
        throw;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // Lost or refused connections become the kind "unavailable"; other errors, such as text
        // that is not UTF-8, leave unchanged.
        if (isConnectionFailure(error)) throw ImageEngineException(QStringLiteral("unavailable"), errorText(error));
        throw;
    }
}

Json imageRequestBody(const ImageSetup& setup, const ImageRequest& request) {
    // Resolved once, so the cache choice and the step count sent to the server can't disagree. A
    // value in the request wins over the setup.
    const int steps = request.steps.value_or(setup.steps);
    Json body = Json::object();
    body["prompt"] = request.prompt.toStdString();
    // Empty or unset options are left out of the body instead of being sent as blanks, here and
    // for the sampler and flow shift below.
    if (!request.negativePrompt.isEmpty()) body["negative_prompt"] = request.negativePrompt.toStdString();
    body["width"] = request.width.value_or(setup.width);
    body["height"] = request.height.value_or(setup.height);
    body["seed"] = request.seed;
    body["batch_count"] = 1;
    body["output_format"] = "png";
    body["preview"] = "none";
    if (setup.stepCache && steps >= kStepCacheMinSteps) body["cache_mode"] = "spectrum";
    Json sample = Json::object();
    sample["sample_steps"] = steps;
    if (!setup.sampler.isEmpty()) sample["sample_method"] = setup.sampler.toStdString();
    if (setup.flowShift) sample["flow_shift"] = *setup.flowShift;
    // The double braces build an object with one key, not an array.
    sample["guidance"] = Json{{"txt_cfg", setup.cfgScale}};
    body["sample_params"] = std::move(sample);
    return body;
}

}  // namespace vorblen
