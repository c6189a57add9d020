// The image server: one child process on a free loopback port, started for one image model with
// its setup and device assignment, waited on until it answers, and stopped; and the client of its
// job interface (submit a generation, poll the job, cancel it when it runs too long, collect the
// PNG images).
//
// Guarantees: a failed start leaves no child; the child leads a process group of its own that
// ends with us (parent-death signal) and at every stop, whatever it started included. Every
// generation failure is an ImageEngineException, except failures that are neither socket nor HTTP
// protocol errors (a malformed UTF-8 answer), which pass unchanged; a job past its limit is
// cancelled on the server before the caller hears of it.
// Not guaranteed: that the server still runs after start returns (a crash shows at the next
// generation or stop). One start or stop at a time: the image controller runs them in turn.
// Main thread only.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/app_scope.h"
#include "app/engine/llama_server_process.h"
#include "app/engine/model_process_ownership.h"
#include "app/models/image_request.h"
#include "app/models/image_setup.h"

class QProcess;

namespace vorblen {

struct ImageSession {
    int port = 0;
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }
};

struct ImageResult {
    QStringList images;  // base64, one PNG each
    int width = 0;       // as asked of the server
    int height = 0;
    std::chrono::milliseconds elapsed{0};  // from the call to the completed job
};

// Kinds: "unavailable" (nothing to talk to, or the connection failed), "busy" (the queue is full
// or the server refused a new job), "timeout" (cancelled past its limit), "failed" (the detail
// says what). Text form "ImageEngineException(<kind>: <detail>)".
class ImageEngineException : public std::exception {
public:
    ImageEngineException(QString kind, QString detail);
    const QString& kind() const { return m_kind; }
    const QString& detail() const { return m_detail; }
    QString text() const;
    const char* what() const noexcept override { return m_utf8.c_str(); }

private:
    QString m_kind;
    QString m_detail;
    std::string m_utf8;
};

class OwnedImageServer {
public:
    virtual ~OwnedImageServer() = default;
    // backend: the device assignment ("--backend"), none to leave it to the server.
    virtual QCoro::Task<ImageSession> start(std::optional<QString> backend, QString executable, QString modelPath,
                                            ImageSetup setup, int threads) = 0;
    virtual QCoro::Task<> stop() = 0;
};

struct SdServerLimits {
    std::chrono::milliseconds ready{300'000};
    std::chrono::milliseconds stop{10'000};
    std::chrono::milliseconds readyPoll{300};
};

class SdServerProcess : public QObject, public OwnedImageServer {
    Q_OBJECT
public:
    explicit SdServerProcess(SdServerLimits limits = {}, QObject* parent = nullptr);
    // Kills a child still running, without waiting.
    ~SdServerProcess() override;

    // StateError "Previous engine must stop first" while a child is held; "Image engine exited
    // before ready", TimeoutError past the readiness limit and ProcessStartError reach the caller.
    QCoro::Task<ImageSession> start(std::optional<QString> backend, QString executable, QString modelPath,
                                    ImageSetup setup, int threads) override;
    // Ends the child, if any: killed, waited for at most the stop limit, its group closed.
    QCoro::Task<> stop() override;

    qint64 processIdForTesting() const { return m_process ? m_pid : 0; }

private:
    SdServerLimits m_limits;
    LinuxModelProcessGroup m_ownership;
    std::unique_ptr<QProcess> m_process;
    qint64 m_pid = 0;  // of m_process, kept: a finished QProcess forgets it
    std::shared_ptr<ProcessExit> m_exit;
    bool m_exitedFlag = false;
    quint64 m_generation = 0;  // raised by every start and stop: a start that was overtaken gives up
};

// Polls "/sdcpp/v1/capabilities" every `poll` until it answers 200 with a JSON object. StateError
// "Image engine exited before ready" once `alive` says no; TimeoutError once `limit` has passed.
QCoro::Task<> waitForImageEngine(ImageSession session, std::function<bool()> alive,
                                 std::chrono::milliseconds limit = std::chrono::milliseconds(300'000),
                                 std::chrono::milliseconds poll = std::chrono::milliseconds(300));

// Submits one job and polls it every `poll` until it ends or `limit` passes.
QCoro::Task<ImageResult> generateImage(ImageSession session, ImageSetup setup, ImageRequest request,
                                       std::chrono::milliseconds limit,
                                       std::chrono::milliseconds poll = std::chrono::milliseconds(500));

// The submit body of one request for a model with this setup.
Json imageRequestBody(const ImageSetup& setup, const ImageRequest& request);

inline const Provider<OwnedImageServer> ownedImageServerProvider{
    "ownedImageServer",
    [](AppScope&) -> std::shared_ptr<OwnedImageServer> { return std::make_shared<SdServerProcess>(); }};

}  // namespace vorblen
