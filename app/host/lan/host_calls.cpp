// The chat and call notices of paired devices, and the two entries behind them that the host's
// own chat shares: handleCall answers the host-call protocol, handleChat runs a chat through the
// request ledger, the generation gate and the forward to the engine.
#include "app/host/lan/host_calls.h"

#include <QByteArray>
#include <QTimer>
#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "app/core/errors.h"
#include "app/core/hex.h"
#include "app/core/shared_skills.h"
#include "app/engine/sd_server_process.h"
#include "app/host/device_chat_forward.h"
#include "app/host/host_controller.h"
#include "app/host/images/image_controller.h"
#include "app/host/images/image_reply.h"
#include "app/host/lan/lan_controller.h"
#include "app/host/lan/remote_access_controller.h"
#include "app/host/lan/shared_prompt_library.h"
#include "app/host/reply_timing_bus.h"
#include "app/host/serving_host.h"
#include "app/models/image_request.h"
#include "app/store/key_vault.h"
#include "app/store/phone_key_broker.h"

namespace vorblen {

QCoro::Task<HostAnswer> switchForHost(AppScope& scope, LocalModel model) {
    auto switching = switchModel(scope, std::move(model));
    const SwitchResult result = co_await std::move(switching);
    co_return HostAnswer{result.status, result.body};
}

namespace {

HostAnswer typedError(int status, const char* message, const char* type) {
    return {status, errorBody(QString::fromUtf8(message), QString::fromUtf8(type))};
}

HostAnswer hostError() {
    return {500, errorBody(host_call::kHostError, host_call::kVorblenError)};
}

HostAnswer okJson(const Json& body) {
    return {200, QString::fromStdString(body.dump())};
}

uint16_t wireStatus(int status) {
    return static_cast<uint16_t>(std::clamp(status, 0, 65535));
}

// Not JSON gives null.
Json decodeOrNull(const QString& body) {
    Json decoded = Json::parse(body.toStdString(), nullptr, false);
    return decoded.is_discarded() ? Json() : decoded;
}

bool isTextModel(const LocalModel& model) {
    return !model.meta || (model.meta->kind != ModelKind::image && model.meta->kind != ModelKind::embedding);
}

bool isImageModel(const LocalModel& model) {
    return model.meta && model.meta->kind == ModelKind::image;
}

QCoro::Task<HostAnswer> controllerGone() {
    throw StateError(QStringLiteral("LAN controller is gone"));
    co_return HostAnswer{};
}

}  // namespace

QCoro::Task<HostAnswer> answerWithoutLibrary(std::optional<QString>, QString method, QString) {
    if (method == QLatin1String("library.info")) co_return HostAnswer{200, QStringLiteral(R"({"shared":false})")};
    co_return typedError(404, "No shared folder on this host", "library_off");
}

std::optional<PairedDevice> LanController::pairedDevice(const std::string& key) const {
    const QString hex = hexOf(key);
    for (const PairedDevice& device : state().devices) {
        if (device.keyHex() == hex) return device;
    }
    return std::nullopt;
}

QCoro::Task<> LanController::call(HostNotice notice, std::shared_ptr<HostServer> server) {
    if (!m_server) co_return;
    const std::optional<PairedDevice> device = pairedDevice(notice.deviceKey);
    HostAnswer answer;
    if (!device) {
        answer = {403, errorBody(host_call::kNotPaired, host_call::kVorblenError)};
    } else {
        try {
            auto handling = handleCall(hexOf(notice.deviceKey), QString::fromStdString(notice.method),
                                       QString::fromStdString(notice.body), device->name);
            answer = co_await std::move(handling);
        } catch (...) {
            answer = hostError();
        }
    }
    const std::string body = answer.body.toStdString();
    server->reply({.id = notice.id, .status = wireStatus(answer.status), .body = body});
}

QCoro::Task<> LanController::chat(HostNotice notice, std::shared_ptr<HostServer> server) {
    if (!m_server) co_return;
    const std::optional<PairedDevice> device = pairedDevice(notice.deviceKey);
    if (!device) {
        const std::string body = errorBody(host_call::kNotPaired, host_call::kVorblenError).toStdString();
        server->reply({.id = notice.id, .status = 403, .body = body});
        co_return;
    }
    QPointer self = this;
    const int64_t id = notice.id;
    // Queue reports go to the server running now, and are dropped while none runs.
    QueueListener listener = [self, id](int position) {
        if (!self || !self->m_server) return;
        self->m_server->queued({.id = id, .position = static_cast<uint32_t>(std::max(position, 0))});
    };
    const QString key = hexOf(notice.deviceKey);
    const QString body = QString::fromStdString(notice.body);
    HostAnswer answer;
    if (!notice.stream) {
        try {
            auto handling = handleChat(key, body, std::move(listener), device->slot);
            answer = co_await std::move(handling);
        } catch (...) {
            answer = hostError();
        }
    } else {
        struct Pending {
            QString content;
            QString reasoning;
        };
        auto pending = std::make_shared<Pending>();
        QTimer flush;
        flush.setInterval(kPartialInterval);
        // Deltas gathered since the last tick go out as one partial; a quiet tick sends nothing.
        QObject::connect(&flush, &QTimer::timeout, &flush, [pending, server, id] {
            if (pending->content.isEmpty() && pending->reasoning.isEmpty()) return;
            const std::string content = pending->content.toStdString();
            const std::string reasoning = pending->reasoning.toStdString();
            server->partial({.id = id, .content = content, .reasoning = reasoning});
            pending->content.clear();
            pending->reasoning.clear();
        });
        flush.start();
        ChatDeltaSink onDelta = [pending](const QString& content, const QString& reasoning) {
            pending->content += content;
            pending->reasoning += reasoning;
        };
        try {
            auto handling = handleChat(key, body, std::move(listener), device->slot, std::move(onDelta));
            answer = co_await std::move(handling);
        } catch (...) {
            answer = hostError();
        }
        // No last flush: the final body holds the whole message.
        flush.stop();
    }
    const std::string text = answer.body.toStdString();
    server->reply({.id = id, .status = wireStatus(answer.status), .body = text});
}

QCoro::Task<HostAnswer> LanController::handleChat(QString device, QString body, QueueListener onQueued, int slot,
                                                  ChatDeltaSink onDelta) {
    QPointer self = this;
    const std::optional<QString> requestId = RequestLedger::idOf(body);
    std::optional<QString> key;
    quint64 registration = 0;
    if (requestId) {
        key = device + u'/' + *requestId;
        registration = ++m_nextRegistration;
        m_listeners[*key] = Listener{registration, onQueued};
        if (const auto remembered = m_positions.find(*key); remembered != m_positions.end() && onQueued) {
            onQueued(remembered->second);
        }
    }
    GenerationGate::OnQueued report;
    if (!key) {
        report = onQueued;
    } else {
        // A repeat of the request takes over the reports and learns the last position at once.
        report = [self, listenerKey = *key](int position) {
            if (!self) return;
            if (position == 0) {
                self->m_positions.erase(listenerKey);
            } else {
                self->m_positions[listenerKey] = position;
            }
            const auto current = self->m_listeners.find(listenerKey);
            if (current == self->m_listeners.end() || !current->second.report) return;
            const QueueListener listener = current->second.report;
            listener(position);
        };
    }
    const auto& settings = m_scope.read(hostControllerProvider).state().settings;
    const int limit = settings ? settings->maxReplyTokens : kDefaultMaxReplyTokens;
    RequestLedger::Job job = [this, body, slot, onDelta, limit, report, key] {
        return gateJob(body, slot, onDelta, limit, report, key);
    };
    auto running = m_ledger.run(device, requestId, std::move(job));
    std::exception_ptr failure;
    HostAnswer answer;
    try {
        answer = co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    // A repeat answered from a finished entry ran no gate job, which would have removed its key.
    if (self && key) removeListener(*key, registration);
    if (failure) std::rethrow_exception(failure);
    co_return answer;
}

void LanController::removeListener(const QString& key, quint64 registration) {
    const auto found = m_listeners.find(key);
    if (found == m_listeners.end() || found->second.registration != registration) return;
    m_listeners.erase(found);
    m_positions.erase(key);
}

QCoro::Task<HostAnswer> LanController::gateJob(QString body, int slot, ChatDeltaSink onDelta, int maxReplyTokens,
                                               GenerationGate::OnQueued report, std::optional<QString> listenerKey) {
    QPointer self = this;
    const int tokens = estimateRequestTokens(decodeOrNull(body));
    std::shared_ptr<GenerationGate> gate = m_scope.shared(generationGateProvider);
    GenerationGate::Body<HostAnswer> work = [self, body, slot, onDelta,
                                             maxReplyTokens](std::shared_ptr<GenerationGate::Ticket> ticket) {
        if (!self) return controllerGone();
        return self->engineJob(body, slot, onDelta, maxReplyTokens, std::move(ticket));
    };
    auto running = gate->run<HostAnswer>(slot, tokens, std::move(work), std::move(report));
    std::exception_ptr failure;
    HostAnswer answer;
    try {
        answer = co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && listenerKey) {
        m_listeners.erase(*listenerKey);
        m_positions.erase(*listenerKey);
    }
    if (failure) std::rethrow_exception(failure);
    co_return answer;
}

QCoro::Task<HostAnswer> LanController::engineJob(QString body, int slot, ChatDeltaSink onDelta, int maxReplyTokens,
                                                 std::shared_ptr<GenerationGate::Ticket> ticket) {
    QPointer self = this;
    std::shared_ptr<ServingHost> serving = m_scope.shared(servingHostProvider);
    std::shared_ptr<ReplyTimingBus> timings = m_scope.shared(replyTimingBusProvider);
    auto settling = serving->settled();
    co_await std::move(settling);
    if (!self) throw StateError(QStringLiteral("LAN controller is gone"));
    const std::optional<EngineSession> session = serving->session();
    const std::optional<QString> alias = session ? std::optional<QString>(session->model) : std::nullopt;
    ReplyTimingSink sink = [timings, alias, ticket](const ReplyTiming& timing) {
        if (alias) timings->add(*alias, timing);
        ticket->reportSpeed(static_cast<int>(std::min<qint64>(timing.predictedN, std::numeric_limits<int>::max())),
                            timing.predictedPerSecond);
    };
    if (!onDelta) {
        auto forwarding = forwardDeviceChat(session, body, maxReplyTokens, std::move(sink), slot);
        co_return co_await std::move(forwarding);
    }
    StreamingForwardOptions options;
    options.maxReplyTokens = maxReplyTokens;
    options.onTimings = std::move(sink);
    auto forwarding = forwardDeviceChatStreaming(session, body, std::move(onDelta), slot, std::move(options));
    co_return co_await std::move(forwarding);
}

QCoro::Task<HostAnswer> LanController::handleCall(QString device, QString method, QString body, QString caller,
                                                  bool local) {
    if (method == QLatin1String("host.info")) co_return hostInfo(local);
    if (method.startsWith(QLatin1String("remote.")) || method.startsWith(QLatin1String("library."))) {
        auto answering = remoteOrLibraryCall(device, method, body);
        co_return co_await std::move(answering);
    }
    if (method == QLatin1String("image.generate")) {
        RequestLedger::Job job = [this, body] { return generateImage(body); };
        auto answering = m_ledger.run(device, RequestLedger::idOf(body), std::move(job));
        co_return co_await std::move(answering);
    }
    if (method == QLatin1String("model.select") || method == QLatin1String("image.select")) {
        const bool image = method == QLatin1String("image.select");
        RequestLedger::Job job = [this, body, image, local] { return selectModel(body, image, local); };
        auto answering = m_ledger.run(device, RequestLedger::idOf(body), std::move(job));
        co_return co_await std::move(answering);
    }
    if (method == QLatin1String("skills.list")) {
        auto answering = skillsList();
        co_return co_await std::move(answering);
    }
    if (method.startsWith(QLatin1String("prompts."))) {
        auto answering = promptsCall(method, body, caller);
        co_return co_await std::move(answering);
    }
    if (method.startsWith(QLatin1String("unlock.")) && !local) co_return handleUnlock(device, method, body);
    co_return HostAnswer{404, host_call::kUnknownMethodBody};
}

HostAnswer LanController::hostInfo(bool local) {
    const HostState& host = m_scope.read(hostControllerProvider).state();
    const std::optional<LocalModel> running = host.runningModel();
    const bool canSwitch = local || (host.settings && host.settings->allowDeviceModelSwitch);
    Json info = Json::object();
    info["running"] = host.status == EngineStatus::running && running.has_value();
    info["host_name"] = m_scope.read(hostNameProvider).toStdString();
    info["model"] = running ? Json(running->name.toStdString()) : Json();
    info["model_id"] = running ? Json(running->id.toStdString()) : Json();
    info["can_switch"] = canSwitch;
    info["model_count"] = host.models.size();
    if (canSwitch) {
        Json text = Json::array();
        Json image = Json::array();
        for (const LocalModel& model : host.models) {
            if (isImageModel(model)) {
                image.push_back({{"id", model.id.toStdString()}, {"name", model.name.toStdString()}});
            } else if (isTextModel(model)) {
                text.push_back(
                    {{"id", model.id.toStdString()}, {"name", model.name.toStdString()}, {"vision", model.vision()}});
            }
        }
        info["text_models"] = std::move(text);
        info["image_models"] = std::move(image);
    }
    bool vision = false;
    if (running) {
        const std::optional<EngineSession> session = m_scope.read(servingHostProvider).session();
        vision = session ? session->vision : running->vision();
    }
    info["vision"] = vision;
    info["shared_prompts"] = state().sharedPromptCount;
    ImageController& images = m_scope.read(imageControllerProvider);
    const std::optional<LocalModel> imageModel = images.runningModel();
    if (images.state().status == ImageServiceStatus::running && imageModel) {
        const ImageSetup setup = imageModel->imageOrDefault();
        info["image"] = {{"model", imageModel->name.toStdString()},
                         {"id", imageModel->id.toStdString()},
                         {"width", setup.width},
                         {"height", setup.height},
                         {"steps", setup.steps}};
    } else {
        info["image"] = nullptr;
    }
    const int context = m_scope.read(generationGateProvider).contextTokens();
    if (running && context > 0) info["context"] = context;
    info["max_reply"] = host.settings ? host.settings->maxReplyTokens : kDefaultMaxReplyTokens;
    info["remote"] = host.settings && host.settings->remoteEnabled;
    info["library"] = host.settings && host.settings->libraryFolder.has_value();
    return okJson(info);
}

QCoro::Task<HostAnswer> LanController::remoteOrLibraryCall(QString device, QString method, QString body) {
    if (method == QLatin1String("remote.ticket")) {
        const HostAnswer off = typedError(404, "Remote access is off", "remote_off");
        if (!state().publicKey) co_return off;
        std::string deviceKey;
        try {
            deviceKey = bytesOfHex(device);
        } catch (const FormatError&) {
            co_return off;  // the host's own chat holds no device key
        }
        auto issuing = remoteTicketFor(m_scope, *state().publicKey, deviceKey);
        const std::optional<std::string> ticket = co_await std::move(issuing);
        if (!ticket) co_return off;
        co_return okJson({{"ticket", hexOf(*ticket).toStdString()}});
    }
    if (method.startsWith(QLatin1String("library."))) {
        const auto& settings = m_scope.read(hostControllerProvider).state().settings;
        const std::optional<QString> folder = settings ? settings->libraryFolder : std::nullopt;
        std::shared_ptr<LibraryCallHandler> library = m_scope.shared(libraryCallHandlerProvider);
        auto answering = (*library)(folder, method, body);
        co_return co_await std::move(answering);
    }
    co_return typedError(404, "Unknown method", "unknown_method");
}

QCoro::Task<HostAnswer> LanController::generateImage(QString body) {
    QPointer self = this;
    const HostAnswer invalid = typedError(400, "Invalid request", "bad_request");
    const Json decoded = Json::parse(body.toStdString(), nullptr, false);
    if (decoded.is_discarded()) co_return invalid;
    const std::optional<ImageRequest> request = ImageRequest::fromJson(decoded);
    if (!request) co_return invalid;
    std::shared_ptr<ImageController> images = m_scope.shared(imageControllerProvider);
    std::shared_ptr<ImageTimingRecorder> recorder = m_scope.shared(imageTimingRecorderProvider);
    std::optional<ImageResult> result;
    std::optional<HostAnswer> refused;
    try {
        auto generating = images->generate(*request);
        result = co_await std::move(generating);
    } catch (const ImageEngineException& error) {
        const QString& kind = error.kind();
        if (kind == QLatin1String("unavailable")) {
            refused = typedError(503, "No image model is running", "image_unavailable");
        } else if (kind == QLatin1String("busy")) {
            refused = typedError(429, "Image queue is full", "image_busy");
        } else if (kind == QLatin1String("timeout")) {
            refused = typedError(504, "Image generation timed out", "image_timeout");
        } else {
            refused = typedError(500, "Image generation failed", "image_failed");
        }
    }
    if (refused) co_return *refused;
    (*recorder)(result->width, result->height, result->elapsed);
    auto fitting = fitImagesForReply(result->images);
    const QStringList fitted = co_await std::move(fitting);
    if (!self) throw StateError(QStringLiteral("LAN controller is gone"));
    const std::optional<LocalModel> model = images->runningModel();
    Json reply = Json::object();
    Json list = Json::array();
    for (const QString& image : fitted) list.push_back(image.toStdString());
    reply["images"] = std::move(list);
    reply["width"] = result->width;
    reply["height"] = result->height;
    reply["elapsed_ms"] = static_cast<int64_t>(result->elapsed.count());
    reply["model"] = model ? Json(model->name.toStdString()) : Json();
    co_return okJson(reply);
}

QCoro::Task<HostAnswer> LanController::selectModel(QString body, bool image, bool local) {
    const HostState& host = m_scope.read(hostControllerProvider).state();
    if (!local && !(host.settings && host.settings->allowDeviceModelSwitch)) {
        co_return typedError(403, "Model switching is not allowed", "switch_not_allowed");
    }
    const Json decoded = decodeOrNull(body);
    std::optional<QString> wanted;
    if (decoded.is_object() && decoded.contains("id") && decoded["id"].is_string()) {
        wanted = QString::fromStdString(decoded["id"].get<std::string>());
    }
    std::optional<LocalModel> chosen;
    if (wanted) {
        for (const LocalModel& model : host.models) {
            if (model.id == *wanted && (image ? isImageModel(model) : isTextModel(model))) {
                chosen = model;
                break;
            }
        }
    }
    if (!chosen) co_return typedError(404, "Unknown model", "unknown_model");
    std::shared_ptr<ModelSwitcher> switcher = m_scope.shared(modelSwitcherProvider);
    auto switching = (*switcher)(*chosen);
    co_return co_await std::move(switching);
}

QCoro::Task<HostAnswer> LanController::skillsList() {
    std::shared_ptr<SharedSkillSource> source = m_scope.shared(sharedSkillSourceProvider);
    auto loading = (*source)();
    const std::vector<Json> skills = co_await std::move(loading);
    Json list = Json::array();
    for (const Json& skill : skills) list.push_back(skill);
    co_return okJson({{"skills", std::move(list)}});
}

QCoro::Task<HostAnswer> LanController::promptsCall(QString method, QString body, QString caller) {
    QPointer self = this;
    std::shared_ptr<SharedPromptLibrary> prompts = m_prompts;
    auto handling = prompts->handle(method, body, caller);
    const HostAnswer answer = co_await std::move(handling);
    if (!self) co_return answer;
    try {
        auto counting = prompts->count();
        const int count = co_await std::move(counting);
        if (self) publish({.sharedPromptCount = count});
    } catch (const std::exception&) {
        // The count stays as it was; the call's own answer is what the caller gets.
    }
    co_return answer;
}

HostAnswer LanController::handleUnlock(const QString& device, const QString& method, const QString& body) {
    PhoneKeyBroker& broker = m_scope.read(phoneKeyBrokerProvider);
    if (method == QLatin1String("unlock.status")) {
        const VaultState& vault = m_scope.read(keyVaultProvider).state();
        const bool enrolled =
            std::any_of(vault.config.keySlots.begin(), vault.config.keySlots.end(), [&](const KeySlot& slot) {
                return slot.kind == slot_kind::kPhone && slot.param(QStringLiteral("device")) == device;
            });
        const std::optional<QString> waiting = broker.waitingFor(device);
        Json status = Json::object();
        status["waiting"] = waiting ? Json(waiting->toStdString()) : Json();
        status["enrolled"] = enrolled;
        status["locked"] = vault.loaded && vault.config.lockEnabled && !vault.sessionUnlocked;
        return okJson(status);
    }
    const bool enroll = method == QLatin1String("unlock.enroll");
    if (!enroll && method != QLatin1String("unlock.grant")) return {404, host_call::kUnknownMethodBody};
    const Json decoded = decodeOrNull(body);
    std::optional<std::string> key;
    if (decoded.is_object() && decoded.contains("secret") && decoded["secret"].is_string()) {
        const auto parsed = QByteArray::fromBase64Encoding(
            QByteArray::fromStdString(decoded["secret"].get<std::string>()), QByteArray::AbortOnBase64DecodingErrors);
        if (parsed) key = parsed.decoded.toStdString();
    }
    const bool taken = key && broker.offer(device, enroll ? kPhonePurposeEnroll : kPhonePurposeUnlock, *key);
    if (key) std::fill(key->begin(), key->end(), '\0');
    if (taken) return {200, QStringLiteral(R"({"ok":true})")};
    return {409, host_call::kNotWaitingBody};
}

}  // namespace vorblen
