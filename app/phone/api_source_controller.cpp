/*
 * Keeps the settings of one external API source in a JSON file and its key in the secret store,
 * and publishes a state that tells only whether a key exists. The constructor starts load();
 * save() and clear() wait for it, so a late load cannot overwrite their result. check() probes the
 * server for models, and session() turns the state into what a chat needs. After an await the
 * methods test a liveness token before they touch members, because the controller may be gone by
 * then.
 */
#include "app/phone/api_source_controller.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include "app/core/async/detach.h"
#include "app/core/durable_file.h"
#include "app/core/errors.h"

namespace vorblen {

namespace {

using Json = nlohmann::ordered_json;

}  // namespace

QString ApiSourceState::model() const {
    // A chosen model wins; otherwise the first probed one serves, so a list of "a" and "b" gives
    // "a". With neither, the name is empty.
    if (settings && !settings->model.isEmpty()) return settings->model;
    return models.isEmpty() ? QString() : models.front();
}

std::optional<ApiSourceSettings> apiSourceSettingsFromJson(const QByteArray& text) {
    // With exceptions turned off, malformed text yields a discarded value, which the object test
    // below rejects.
    const Json root = Json::parse(text.toStdString(), nullptr, false);
    if (!root.is_object()) return std::nullopt;
    const auto base = root.find("base_url");
    if (base == root.end() || !base->is_string()) return std::nullopt;
    // Normalised on reading too, so save() can compare addresses as plain strings.
    const auto normalised = normalizeApiBase(QString::fromStdString(base->get<std::string>()));
    if (!normalised) return std::nullopt;
    // A missing or mistyped model or vision keeps these defaults, whereas a bad base_url rejects
    // the whole file.
    ApiSourceSettings settings{.baseUrl = *normalised, .model = {}, .vision = false};
    if (const auto model = root.find("model"); model != root.end() && model->is_string()) {
        settings.model = QString::fromStdString(model->get<std::string>());
    }
    if (const auto vision = root.find("vision"); vision != root.end() && vision->is_boolean()) {
        settings.vision = vision->get<bool>();
    }
    return settings;
}

QByteArray apiSourceSettingsToJson(const ApiSourceSettings& settings) {
    Json root = Json::object();
    root["base_url"] = settings.baseUrl.toStdString();
    root["model"] = settings.model.toStdString();
    root["vision"] = settings.vision;
    return QByteArray::fromStdString(root.dump());
}

ApiSourceController::ApiSourceController(ApiSourceDeps deps, QObject* parent)
    : Notifier<ApiSourceState>(ApiSourceState{}, parent), m_deps(std::move(deps)) {
    detach(load(), QStringLiteral("API source loading"));
}

QCoro::Task<> ApiSourceController::load() {
    const LivenessToken alive = m_guard.token();
    ApiSourceState next;
    next.loaded = true;
    QString key;
    try {
        QFile file(m_deps.filePath);
        if (file.open(QIODevice::ReadOnly)) next.settings = apiSourceSettingsFromJson(file.readAll());
        auto reading = m_deps.secrets->read(QLatin1String(kApiSourceKeyName));
        const auto stored = co_await std::move(reading);
        if (!alive) co_return;
        // Malformed UTF-8 is tolerated: the key is whatever the user typed.
        if (stored) key = QString::fromUtf8(QByteArray::fromStdString(*stored));
    } catch (...) {
        // A store that cannot be read leaves what was read so far, with no key.
        if (!alive) co_return;
        key.clear();
    }
    m_key = key;
    next.hasKey = !key.isEmpty();
    setState(next);
    // Completed after the state is set, so that a waiting save() compares with the loaded
    // settings.
    m_loaded.complete();
}

void ApiSourceController::writeFile(const ApiSourceSettings& settings) const {
    const QString folder = QFileInfo(m_deps.filePath).absolutePath();
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(folder)) throw FileSystemError(QStringLiteral("Cannot create the folder"), folder);
    writeFileReplacing(m_deps.filePath, apiSourceSettingsToJson(settings));
}

// No key leaves the stored one alone, a blank key removes it, and any other is trimmed and stored.
// The result is false for a bad address or when the controller has gone; failed file writes throw.
QCoro::Task<bool> ApiSourceController::save(QString baseUrl, std::optional<QString> key) {
    const LivenessToken alive = m_guard.token();
    auto loading = m_loaded.future();
    co_await std::move(loading);
    if (!alive) co_return false;
    const auto normalised = normalizeApiBase(baseUrl);
    if (!normalised) {
        // Only the problem changes here: the earlier settings and models stay in force.
        ApiSourceState next = state();
        next.problem = ApiProblem::badAddress;
        setState(next);
        co_return false;
    }
    // Compared in normalised form, so another spelling that normalises to the same address keeps
    // the model and the vision flag. A new address starts with neither.
    const bool urlChanged = !state().settings || state().settings->baseUrl != *normalised;
    const ApiSourceSettings settings =
        urlChanged ? ApiSourceSettings{.baseUrl = *normalised, .model = {}, .vision = false} : *state().settings;
    // Written before the key is touched, so a throw here leaves the key and the state as they
    // were.
    writeFile(settings);
    if (key) {
        const QString trimmed = key->trimmed();
        if (trimmed.isEmpty()) {
            auto removing = m_deps.secrets->remove(QLatin1String(kApiSourceKeyName));
            co_await std::move(removing);
        } else {
            auto writing = m_deps.secrets->write(QLatin1String(kApiSourceKeyName), trimmed.toUtf8().toStdString());
            co_await std::move(writing);
        }
        if (!alive) co_return false;
        m_key = trimmed;
    }
    // Read again after the awaits, so that changes made meanwhile to the other fields are kept.
    ApiSourceState next = state();
    next.settings = settings;
    next.hasKey = !m_key.isEmpty();
    if (urlChanged) {
        // The models and the checked mark belong to the previous address.
        next.models.clear();
        next.checked = false;
    }
    next.problem.reset();
    setState(next);
    co_return true;
}

QCoro::Task<> ApiSourceController::check() {
    // A second call during a running probe returns at once, so probes do not overlap.
    if (!state().settings || state().checking) co_return;
    const LivenessToken alive = m_guard.token();
    const QString url = state().settings->baseUrl;
    ApiSourceState next = state();
    next.checking = true;
    next.problem.reset();
    setState(next);
    auto probing = probeApiEndpoint(url, m_key, m_deps.lookup);
    const ApiProbeResult result = co_await std::move(probing);
    if (!alive) co_return;
    next = state();
    next.checking = false;
    // If save() or clear() changed the address during the probe, the result belongs to another
    // server and is dropped; only the checking flag is cleared.
    if (next.settings && next.settings->baseUrl == url) {
        next.checked = !result.problem;
        next.models = result.models;
        next.problem = result.problem;
    }
    setState(next);
}

QCoro::Task<> ApiSourceController::chooseModel(QString name) {
    if (!state().settings) co_return;
    // Works on a copy and writes the file first, so a failed write leaves the state with the old
    // model. The name is not compared with the probed list.
    ApiSourceState next = state();
    next.settings->model = name;
    writeFile(*next.settings);
    setState(next);
}

QCoro::Task<> ApiSourceController::setVision(bool vision) {
    if (!state().settings) co_return;
    ApiSourceState next = state();
    next.settings->vision = vision;
    // The file goes first here too, so the state never shows a flag that could not be written.
    writeFile(*next.settings);
    setState(next);
}

QCoro::Task<> ApiSourceController::clear() {
    const LivenessToken alive = m_guard.token();
    auto loading = m_loaded.future();
    co_await std::move(loading);
    if (!alive) co_return;
    m_key.clear();
    // A file that does not exist is no error, so clearing twice works.
    if (QFile::exists(m_deps.filePath) && !QFile::remove(m_deps.filePath)) {
        throw FileSystemError(QStringLiteral("Cannot delete the API source"), m_deps.filePath);
    }
    auto removing = m_deps.secrets->remove(QLatin1String(kApiSourceKeyName));
    co_await std::move(removing);
    if (!alive) co_return;
    ApiSourceState next;
    // The fresh state replaces the old one whole, models and problem included, so loaded has to be
    // set again.
    next.loaded = true;
    setState(next);
}

std::optional<EngineSession> ApiSourceController::session() const {
    if (!state().settings) return std::nullopt;
    const QString model = state().model();
    // An address alone is not enough: until a model is chosen or probed there is no session. A
    // missing key does not prevent one; the token is then empty.
    if (model.isEmpty()) return std::nullopt;
    return EngineSession{.url = state().settings->baseUrl,
                         .systemPrompt = std::nullopt,
                         .port = 0,
                         .token = m_key,
                         .model = model,
                         .vision = state().settings->vision};
}

std::shared_ptr<ApiSourceController> makeApiSourceController(AppScope& scope) {
    return std::make_shared<ApiSourceController>(ApiSourceDeps{
        .filePath = scope.read(apiSourceFileProvider),
        .secrets = scope.shared(secretStoreProvider),
        .lookup = scope.read(apiLookupProvider),
    });
}

}  // namespace vorblen
