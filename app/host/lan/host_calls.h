// HostCalls answers the host calls ("host.info", "model.select", "prompts.put", "unlock.grant",
// ...) of paired devices and of the host's own chat, one call at a time, with a status and a
// body. The LAN controller owns one and hands it the calls of its devices; the host's own channel
// (LocalHostChannel) reaches the same one, so both kinds of caller share the request ledger and
// the shared prompt library.
//
// Guarantees:
// - Both kinds of caller reach every method, except the ones keyed by a device's key: the host's
//   own chat gets "remote.ticket" answered as by a host with remote access off and "unlock." as
//   an unknown method. The host's own chat may always switch models (and sees the model lists in
//   "host.info"); a device only while the host setting "device_model_switch" allows it.
// - A device caller is a paired one: the LAN controller refuses an unknown key before it asks.
// - "image.generate", "model.select" and "image.select" run through the request ledger under the
//   caller's key: a repeated request id gets the first one's answer without a second run.
// - A refusal is an answer (a 4xx status with an error body). A failing service behind a call
//   throws out of answer(), never turned into a success here: the LAN controller answers it with
//   hostError(), the host's own channel hands it to its caller.
// Not guaranteed: that a call still running when this object goes ends; it throws StateError
// where it would touch it. Main thread only.
//
// Also here: the host-call protocol's fixed texts, and the services behind some calls that other
// parts of the host provide: the model switch and the image timing record (the host's own by
// default) and the shared document library, whose default answers as the host does while that
// service is off. Remote access is remote_access_controller.h's.
#pragma once

#include <QCoroTask>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/app_scope.h"
#include "app/core/async/liveness_guard.h"
#include "app/core/host_answer.h"
#include "app/host/api_failure.h"
#include "app/host/lan/paired_device.h"
#include "app/host/library_calls.h"
#include "app/host/model_switch.h"
#include "app/host/perf_monitor.h"
#include "app/models/local_model.h"

namespace vorblen {

class RequestLedger;
class SharedPromptLibrary;

namespace host_call {
// The untyped bodies, written as literal texts without a "type".
inline const QString kUnknownMethodBody = QStringLiteral(R"({"error":{"message":"Unknown method"}})");
inline const QString kNotWaitingBody = QStringLiteral(R"({"error":{"message":"Not waiting for this device"}})");
inline const QString kNotPaired = QStringLiteral("Not paired");
inline const QString kHostError = QStringLiteral("Host error");
inline const QString kVorblenError = QStringLiteral("vorblen_error");
// The caller key and the engine slot of the host's own chat.
inline const QString kLocalCaller = QStringLiteral("local");
inline constexpr int kLocalSlot = 0;
}  // namespace host_call

class HostCalls {
public:
    // Who calls; its chats run under the same key and on its slot.
    struct Caller {
        enum class Kind { device, host };
        Kind kind = Kind::device;
        QString key;   // the ledger's key: the device's key hex, or "local" for the host
        QString name;  // written as the author of the shared prompts it changes
        int slot = host_call::kLocalSlot;

        static Caller device(const PairedDevice& device) {
            return {Kind::device, device.keyHex(), device.name, device.slot};
        }
        // computerName: the computer's network name.
        static Caller host(QString computerName) {
            return {Kind::host, host_call::kLocalCaller, std::move(computerName), host_call::kLocalSlot};
        }
    };

    // What the LAN controller knows that some answers carry, and what it learns from them.
    struct Lan {
        std::function<std::optional<std::string>()> publicKey;  // the host identity's, once a server ran
        std::function<int()> sharedPromptCount;                 // as last counted
        std::function<void(int count)> sharedPromptsCounted;    // after a "prompts." call, when it counted
    };

    // The scope's services (the host and image controllers, the gate, the key vault and the phone
    // key broker, the model switcher, the skills, the library, remote access) are read when a
    // call needs them: several are built on first use, and tests put theirs in before that.
    HostCalls(AppScope& scope, RequestLedger& ledger, std::shared_ptr<SharedPromptLibrary> prompts, Lan lan);
    HostCalls(const HostCalls&) = delete;
    HostCalls& operator=(const HostCalls&) = delete;

    QCoro::Task<HostAnswer> answer(QString method, QString body, Caller caller);

    // 500 {"error":{"message":"Host error","type":"vorblen_error"}}: a call whose handling threw.
    static HostAnswer hostError();

private:
    bool maySwitchModels(const Caller& caller) const;
    HostAnswer hostInfo(const Caller& caller);
    QCoro::Task<HostAnswer> remoteTicket(QString deviceKey);
    QCoro::Task<HostAnswer> libraryCall(QString method, QString body);
    QCoro::Task<HostAnswer> generateImage(QString body);
    QCoro::Task<HostAnswer> selectModel(QString body, bool image, bool allowed);
    QCoro::Task<HostAnswer> skillsList();
    QCoro::Task<HostAnswer> promptsCall(QString method, QString body, QString author);
    HostAnswer unlockCall(const QString& device, const QString& method, const QString& body);

    AppScope& m_scope;
    RequestLedger& m_ledger;  // the LAN controller's
    std::shared_ptr<SharedPromptLibrary> m_prompts;
    Lan m_lan;
    LivenessGuard m_guard;
};

// Starts serving the model (a text model on the engine, an image model on the image engine) and
// answers 200 {"model":<name>}, 409 busy or 500 start_failed.
QCoro::Task<HostAnswer> switchForHost(AppScope& scope, LocalModel model);
using ModelSwitcher = std::function<QCoro::Task<HostAnswer>(LocalModel model)>;
inline const Provider<ModelSwitcher> modelSwitcherProvider{
    "modelSwitcher", [](AppScope& scope) {
        return std::make_shared<ModelSwitcher>(
            [&scope](LocalModel model) { return switchForHost(scope, std::move(model)); });
    }};

// Records the last image generation (size and duration) for the performance view.
using ImageTimingRecorder = std::function<void(int width, int height, std::chrono::milliseconds elapsed)>;
inline const Provider<ImageTimingRecorder> imageTimingRecorderProvider{
    "imageTimingRecorder", [](AppScope& scope) {
        return std::make_shared<ImageTimingRecorder>(
            [&scope](int width, int height, std::chrono::milliseconds elapsed) {
                scope.read(perfMonitorProvider).recordImage(ImageTiming{width, height, elapsed});
            });
    }};

// A "library." call with the library folder setting (or none). The default is the shared
// library's handler with the application's excerpt queue; answerWithoutLibrary is its answer while
// no folder is shared.
using LibraryCallHandler =
    std::function<QCoro::Task<HostAnswer>(std::optional<QString> folder, QString method, QString body)>;
QCoro::Task<HostAnswer> answerWithoutLibrary(std::optional<QString> folder, QString method, QString body);
inline const Provider<LibraryCallHandler> libraryCallHandlerProvider{
    "libraryCallHandler", [](AppScope& scope) {
        std::shared_ptr<LibraryExcerptQueue> queue = scope.shared(libraryExcerptQueueProvider);
        return std::make_shared<LibraryCallHandler>(
            [queue](std::optional<QString> folder, QString method, QString body) {
                return handleLibraryCall(queue, std::move(folder), std::move(method), std::move(body));
            });
    }};

}  // namespace vorblen
