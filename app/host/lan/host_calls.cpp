/*
 * Answers named calls, from paired devices and from the host's own chat, with a status and a JSON
 * body. HostCalls::answer picks the handler by method name, after turning the host away from the
 * methods keyed by a device. The handlers look up controllers through the AppScope when a call
 * comes in, so they answer from the current state. Image generation and model selection go through
 * the request ledger as jobs, under the caller's key and the id found in the body. A handler that
 * needs this object after a wait first checks a liveness token taken before it.
 */
#include "app/host/lan/host_calls.h"

#include <QByteArray>
#include <algorithm>
#include <exception>
#include <utility>

#include "app/core/errors.h"
#include "app/core/hex.h"
#include "app/core/shared_skills.h"
#include "app/engine/sd_server_process.h"
#include "app/host/generation_gate.h"
#include "app/host/host_controller.h"
#include "app/host/images/image_controller.h"
#include "app/host/images/image_reply.h"
#include "app/host/lan/lan_controller.h"
#include "app/host/lan/remote_access_controller.h"
#include "app/host/lan/shared_prompt_library.h"
#include "app/host/request_ledger.h"
#include "app/host/serving_host.h"
#include "app/models/image_request.h"
#include "app/store/key_vault.h"
#include "app/store/phone_key_broker.h"

namespace vorblen {

// Passes the switch's status and body on unchanged, so a refusal from switchModel reaches the
// caller as it was worded there.
QCoro::Task<HostAnswer> switchForHost(AppScope& scope, LocalModel model) {
    auto switching = switchModel(scope, std::move(model));
    const SwitchResult result = co_await std::move(switching);
    co_return HostAnswer{result.status, result.body};
}

namespace {

HostAnswer typedError(int status, const char* message, const char* type) {
    return {status, errorBody(QString::fromUtf8(message), QString::fromUtf8(type))};
}

HostAnswer remoteOff() {
    return typedError(404, "Remote access is off", "remote_off");
}

HostAnswer okJson(const Json& body) {
    return {200, QString::fromStdString(body.dump())};
}

// Not JSON gives null.
Json decodeOrNull(const QString& body) {
    // The false argument turns parse exceptions off and yields a discarded value instead. Turning
    // that into null lets callers test is_object() alone, whether the body was broken or merely of
    // another type.
    Json decoded = Json::parse(body.toStdString(), nullptr, false);
    return decoded.is_discarded() ? Json() : decoded;
}

// A model without metadata counts as text, while isImageModel needs metadata to say yes. An
// embedding model is neither, so it can be chosen through neither select method.
bool isTextModel(const LocalModel& model) {
    return !model.meta || (model.meta->kind != ModelKind::image && model.meta->kind != ModelKind::embedding);
}

bool isImageModel(const LocalModel& model) {
    return model.meta && model.meta->kind == ModelKind::image;
}

// The methods keyed by a device's key, and what the host's own chat, which holds none, gets.
std::optional<HostAnswer> refusedToTheHost(const QString& method) {
    if (method == QLatin1String("remote.ticket")) return remoteOff();
    if (method.startsWith(QLatin1String("unlock."))) return HostAnswer{404, host_call::kUnknownMethodBody};
    return std::nullopt;
}

}  // namespace

// Takes the same folder, method and body as the handler that libraryCall invokes, but ignores the
// folder and body. library.info still succeeds, so a caller can learn that nothing is shared
// without having to treat an error as the answer.
QCoro::Task<HostAnswer> answerWithoutLibrary(std::optional<QString>, QString method, QString) {
    if (method == QLatin1String("library.info")) co_return HostAnswer{200, QStringLiteral(R"({"shared":false})")};
    co_return typedError(404, "No shared folder on this host", "library_off");
}

HostCalls::HostCalls(AppScope& scope, RequestLedger& ledger, std::shared_ptr<SharedPromptLibrary> prompts, Lan lan)
    : m_scope(scope), m_ledger(ledger), m_prompts(std::move(prompts)), m_lan(std::move(lan)) {}

HostAnswer HostCalls::hostError() {
    return {500, errorBody(host_call::kHostError, host_call::kVorblenError)};
}

QCoro::Task<HostAnswer> HostCalls::answer(QString method, QString body, Caller caller) {
    if (caller.kind == Caller::Kind::host) {
        // This runs before the dispatch because the methods it refuses use caller.key as a
        // device's key, which the host's own chat does not have.
        if (std::optional<HostAnswer> refused = refusedToTheHost(method)) co_return *refused;
    }
    if (method == QLatin1String("host.info")) co_return hostInfo(caller);
    if (method == QLatin1String("remote.ticket")) {
        auto issuing = remoteTicket(caller.key);
        co_return co_await std::move(issuing);
    }
    // Has to stay below the exact test for remote.ticket, since this prefix matches that name too
    // and would answer it with a 404.
    if (method.startsWith(QLatin1String("remote."))) co_return typedError(404, "Unknown method", "unknown_method");
    if (method.startsWith(QLatin1String("library."))) {
        auto answering = libraryCall(method, body);
        co_return co_await std::move(answering);
    }
    if (method == QLatin1String("image.generate")) {
        // The ledger receives a callable rather than a started task, so generation begins only
        // when the ledger invokes it. The body is captured by value because the job may not borrow
        // from this coroutine's frame.
        RequestLedger::Job job = [this, body] { return generateImage(body); };
        auto answering = m_ledger.run(caller.key, RequestLedger::idOf(body), std::move(job));
        co_return co_await std::move(answering);
    }
    if (method == QLatin1String("model.select") || method == QLatin1String("image.select")) {
        const bool image = method == QLatin1String("image.select");
        RequestLedger::Job job = [this, body, image, caller] {
            // The permission is worked out when the ledger invokes the job, not when the call
            // arrives, so it follows the setting as it stands at that moment. A refusal is then
            // the job's own answer.
            return selectModel(body, image, maySwitchModels(caller));
        };
        auto answering = m_ledger.run(caller.key, RequestLedger::idOf(body), std::move(job));
        co_return co_await std::move(answering);
    }
    if (method == QLatin1String("skills.list")) {
        auto answering = skillsList();
        co_return co_await std::move(answering);
    }
    if (method.startsWith(QLatin1String("prompts."))) {
        auto answering = promptsCall(method, body, caller.name);
        co_return co_await std::move(answering);
    }
    if (method.startsWith(QLatin1String("unlock."))) co_return unlockCall(caller.key, method, body);
    co_return HostAnswer{404, host_call::kUnknownMethodBody};
}

// The host itself may switch regardless of the setting. For other callers, settings that are not
// loaded count as a no.
bool HostCalls::maySwitchModels(const Caller& caller) const {
    if (caller.kind == Caller::Kind::host) return true;
    const auto& settings = m_scope.read(hostControllerProvider).state().settings;
    return settings && settings->allowDeviceModelSwitch;
}

HostAnswer HostCalls::hostInfo(const Caller& caller) {
    const HostState& host = m_scope.read(hostControllerProvider).state();
    const std::optional<LocalModel> running = host.runningModel();
    const bool canSwitch = maySwitchModels(caller);
    Json info = Json::object();
    // A known model is not enough: while the engine is in another status, model and model_id can
    // already be filled in although running is false.
    info["running"] = host.status == EngineStatus::running && running.has_value();
    info["host_name"] = m_scope.read(hostNameProvider).toStdString();
    info["model"] = running ? Json(running->name.toStdString()) : Json();
    info["model_id"] = running ? Json(running->id.toStdString()) : Json();
    info["can_switch"] = canSwitch;
    // Counts every model, including kinds that appear in neither list below. With one text, one
    // image and one embedding model it is 3, while text_models and image_models hold one entry
    // each.
    info["model_count"] = host.models.size();
    // Callers that may not switch get no lists at all, so the keys are absent rather than empty.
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
        // The live session knows what was really loaded, so it wins over the model's own flag,
        // which serves only while there is no session.
        vision = session ? session->vision : running->vision();
    }
    info["vision"] = vision;
    info["shared_prompts"] = m_lan.sharedPromptCount();
    ImageController& images = m_scope.read(imageControllerProvider);
    const std::optional<LocalModel> imageModel = images.runningModel();
    // Both the status and the model must be there; in any other case image is an explicit null, so
    // the key is present either way.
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
    // Unlike image, context is left out when no model runs or the gate reports no positive size,
    // so a reader never sees a zero.
    if (running && context > 0) info["context"] = context;
    // Before settings are loaded the reply limit falls back to the default, and remote and library
    // read as false.
    info["max_reply"] = host.settings ? host.settings->maxReplyTokens : kDefaultMaxReplyTokens;
    info["remote"] = host.settings && host.settings->remoteEnabled;
    info["library"] = host.settings && host.settings->libraryFolder.has_value();
    return okJson(info);
}

QCoro::Task<HostAnswer> HostCalls::remoteTicket(QString device) {
    // A missing host key, a device key that is not hex and a ticket that is not issued all end in
    // the same remote_off answer, so the caller need handle only one case.
    const std::optional<std::string> hostKey = m_lan.publicKey();
    if (!hostKey) co_return remoteOff();
    std::string deviceKey;
    try {
        deviceKey = bytesOfHex(device);
    } catch (const FormatError&) {
        co_return remoteOff();  // a key that is no hex names no device
    }
    // hostKey and deviceKey are locals of this coroutine, so they stay valid until the awaited
    // task has finished, even if it only refers to them.
    auto issuing = remoteTicketFor(m_scope, *hostKey, deviceKey);
    const std::optional<std::string> ticket = co_await std::move(issuing);
    if (!ticket) co_return remoteOff();
    co_return okJson({{"ticket", hexOf(*ticket).toStdString()}});
}

QCoro::Task<HostAnswer> HostCalls::libraryCall(QString method, QString body) {
    const auto& settings = m_scope.read(hostControllerProvider).state().settings;
    // The folder is copied out before the wait, because settings refers to the host's live state,
    // which can change while this coroutine is suspended. Without settings or a chosen folder the
    // handler gets nullopt and decides the answer itself.
    const std::optional<QString> folder = settings ? settings->libraryFolder : std::nullopt;
    std::shared_ptr<LibraryCallHandler> library = m_scope.shared(libraryCallHandlerProvider);
    auto answering = (*library)(folder, method, body);
    co_return co_await std::move(answering);
}

QCoro::Task<HostAnswer> HostCalls::generateImage(QString body) {
    const LivenessToken alive = m_guard.token();
    const HostAnswer invalid = typedError(400, "Invalid request", "bad_request");
    const Json decoded = Json::parse(body.toStdString(), nullptr, false);
    // Only text that is not JSON stops here. Valid JSON of the wrong shape is left to
    // ImageRequest::fromJson, and both cases give the same 400.
    if (decoded.is_discarded()) co_return invalid;
    const std::optional<ImageRequest> request = ImageRequest::fromJson(decoded);
    if (!request) co_return invalid;
    // The shared pointers keep the controller and the recorder alive across the waits below,
    // whatever happens to this object meanwhile.
    std::shared_ptr<ImageController> images = m_scope.shared(imageControllerProvider);
    std::shared_ptr<ImageTimingRecorder> recorder = m_scope.shared(imageTimingRecorderProvider);
    std::optional<ImageResult> result;
    std::optional<HostAnswer> refused;
    // Only ImageEngineException becomes an answer; other exceptions leave the coroutine for the
    // caller to handle. A kind that is not listed ends as the general 500. When refused stays
    // empty, result is set, which the code after the check relies on.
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
    // The recorder has already been given the elapsed time, so the time spent shrinking images is
    // not part of the timing it gets or of elapsed_ms.
    auto fitting = fitImagesForReply(result->images);
    const QStringList fitted = co_await std::move(fitting);
    // The token was taken before the first wait. If this object has gone since, the task ends with
    // an exception instead of building a reply.
    if (!alive) throw StateError(QStringLiteral("LAN controller is gone"));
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

QCoro::Task<HostAnswer> HostCalls::selectModel(QString body, bool image, bool allowed) {
    // The permission comes before any look at the body, so a caller without it gets 403 for known
    // and unknown ids alike.
    if (!allowed) co_return typedError(403, "Model switching is not allowed", "switch_not_allowed");
    const HostState& host = m_scope.read(hostControllerProvider).state();
    const Json decoded = decodeOrNull(body);
    std::optional<QString> wanted;
    // A body that is not an object, has no id or has an id that is not a string leaves wanted
    // empty and ends in the same 404 as an id nobody has.
    if (decoded.is_object() && decoded.contains("id") && decoded["id"].is_string()) {
        wanted = QString::fromStdString(decoded["id"].get<std::string>());
    }
    std::optional<LocalModel> chosen;
    if (wanted) {
        for (const LocalModel& model : host.models) {
            // The kind has to match as well as the id: an image model's id sent to model.select is
            // an unknown model, and so is a text model's id sent to image.select.
            if (model.id == *wanted && (image ? isImageModel(model) : isTextModel(model))) {
                // A copy is kept, so the switch does not depend on the host's model list staying
                // as it is while it runs.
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

QCoro::Task<HostAnswer> HostCalls::skillsList() {
    std::shared_ptr<SharedSkillSource> source = m_scope.shared(sharedSkillSourceProvider);
    auto loading = (*source)();
    const std::vector<Json> skills = co_await std::move(loading);
    // Starting from an explicit array makes an empty source answer {"skills":[]} and not null.
    Json list = Json::array();
    for (const Json& skill : skills) list.push_back(skill);
    co_return okJson({{"skills", std::move(list)}});
}

QCoro::Task<HostAnswer> HostCalls::promptsCall(QString method, QString body, QString author) {
    const LivenessToken alive = m_guard.token();
    // A local reference to the library keeps it alive through both waits, even if this object is
    // destroyed during the first.
    std::shared_ptr<SharedPromptLibrary> prompts = m_prompts;
    auto handling = prompts->handle(method, body, author);
    const HostAnswer answer = co_await std::move(handling);
    // The call has already taken effect, so its answer is still returned when this object is gone;
    // only the count update, which needs m_lan, is skipped.
    if (!alive) co_return answer;
    try {
        auto counting = prompts->count();
        const int count = co_await std::move(counting);
        // Checked a second time because counting waits as well, and m_lan belongs to this object.
        if (alive) m_lan.sharedPromptsCounted(count);
    } catch (const std::exception&) {
        // The count stays as it was; the call's own answer is what the caller gets.
    }
    co_return answer;
}

HostAnswer HostCalls::unlockCall(const QString& device, const QString& method, const QString& body) {
    PhoneKeyBroker& broker = m_scope.read(phoneKeyBrokerProvider);
    if (method == QLatin1String("unlock.status")) {
        const VaultState& vault = m_scope.read(keyVaultProvider).state();
        // A device is enrolled when a key slot of the phone kind carries its key in the device
        // parameter; phone slots of other devices do not count.
        const bool enrolled =
            std::any_of(vault.config.keySlots.begin(), vault.config.keySlots.end(), [&](const KeySlot& slot) {
                return slot.kind == slot_kind::kPhone && slot.param(QStringLiteral("device")) == device;
            });
        const std::optional<QString> waiting = broker.waitingFor(device);
        Json status = Json::object();
        status["waiting"] = waiting ? Json(waiting->toStdString()) : Json();
        status["enrolled"] = enrolled;
        // All three conditions must hold. With the lock enabled and the session not unlocked this
        // is true, but until the vault has loaded it stays false.
        status["locked"] = vault.loaded && vault.config.lockEnabled && !vault.sessionUnlocked;
        return okJson(status);
    }
    const bool enroll = method == QLatin1String("unlock.enroll");
    // The two remaining names are settled before the body is looked at, so an unknown unlock
    // method gets a 404 whatever it carries.
    if (!enroll && method != QLatin1String("unlock.grant")) return {404, host_call::kUnknownMethodBody};
    const Json decoded = decodeOrNull(body);
    std::optional<std::string> key;
    if (decoded.is_object() && decoded.contains("secret") && decoded["secret"].is_string()) {
        const auto parsed = QByteArray::fromBase64Encoding(
            QByteArray::fromStdString(decoded["secret"].get<std::string>()), QByteArray::AbortOnBase64DecodingErrors);
        if (parsed) key = parsed.decoded.toStdString();
    }
    // The broker is asked only when a secret was decoded. A missing or malformed secret therefore
    // gives the same 409 as an offer the broker turns down, and the purpose keeps enrolling and
    // unlocking apart.
    const bool taken = key && broker.offer(device, enroll ? kPhonePurposeEnroll : kPhonePurposeUnlock, *key);
    // The wipe has to follow offer, which needs the bytes, and it happens whether or not the offer
    // was taken.
    if (key) std::fill(key->begin(), key->end(), '\0');
    if (taken) return {200, QStringLiteral(R"({"ok":true})")};
    return {409, host_call::kNotWaitingBody};
}

}  // namespace vorblen
