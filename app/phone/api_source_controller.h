// The phone build's external API source: an OpenAI-compatible server on the local network that a
// user without a paired host chats with. Keeps its base URL, chosen model and vision flag in
// api-source.json (plain JSON: it holds no secret) and its access key in the secret store.
//
// Guarantees: save and clear wait until the file and the key have been read; a check whose URL was
// replaced while it ran leaves the newer state alone; check failures are ApiProblems, never thrown;
// the key appears in no log and no error. On the desktop the availability provider answers false
// and no screen offers the source. Main thread only.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "app/core/api_endpoint.h"
#include "app/core/app_scope.h"
#include "app/core/async/liveness_guard.h"
#include "app/core/async/shared_completer.h"
#include "app/core/content_folders.h"
#include "app/core/engine_session.h"
#include "app/core/notifier.h"
#include "app/core/secret_store.h"

namespace vorblen {

inline constexpr char kApiSourceKeyName[] = "vorblen_api_source_key_v1";

struct ApiSourceSettings {
    QString baseUrl;  // normalised
    QString model;    // empty for none
    bool vision = false;

    bool operator==(const ApiSourceSettings&) const = default;
};

// The settings in api-source.json, or nothing when the file does not hold a usable source.
std::optional<ApiSourceSettings> apiSourceSettingsFromJson(const QByteArray& text);
QByteArray apiSourceSettingsToJson(const ApiSourceSettings& settings);

struct ApiSourceState {
    bool loaded = false;
    std::optional<ApiSourceSettings> settings;
    bool hasKey = false;
    QStringList models;  // found by the last check
    bool checking = false;
    bool checked = false;  // the last check of the current URL succeeded
    std::optional<ApiProblem> problem;

    // The chosen model, else the first listed one, else empty.
    QString model() const;
    bool ready() const { return settings.has_value() && !model().isEmpty(); }

    bool operator==(const ApiSourceState&) const = default;
};

struct ApiSourceDeps {
    QString filePath;  // api-source.json
    std::shared_ptr<SecretStore> secrets;
    ApiLookup lookup;
};

class ApiSourceController : public Notifier<ApiSourceState> {
    Q_OBJECT
public:
    // Starts reading the file and the key at once.
    explicit ApiSourceController(ApiSourceDeps deps, QObject* parent = nullptr);

    // False (and problem badAddress) for a URL that does not normalise; a given key is trimmed and
    // replaces the stored one (an empty one removes it).
    QCoro::Task<bool> save(QString baseUrl, std::optional<QString> key = std::nullopt);
    QCoro::Task<> check();
    QCoro::Task<> chooseModel(QString name);
    QCoro::Task<> setVision(bool vision);
    QCoro::Task<> clear();

    // The endpoint to chat with, when a source and a model are there.
    std::optional<EngineSession> session() const;

    QCoro::Task<> loadedForTesting() const { return m_loaded.future(); }

private:
    QCoro::Task<> load();
    void writeFile(const ApiSourceSettings& settings) const;

    ApiSourceDeps m_deps;
    QString m_key;
    SharedCompleter<void> m_loaded;
    LivenessGuard m_guard;
};

// Whether the external source is offered: false on the desktop.
inline const Provider<bool> apiSourceAvailableProvider{"apiSourceAvailable",
                                                       [](AppScope&) { return std::make_shared<bool>(false); }};
inline const Provider<QString> apiSourceFileProvider{
    "apiSourceFile",
    [](AppScope&) { return std::make_shared<QString>(appDataFolder(QStringLiteral("api-source.json"))); }};

std::shared_ptr<ApiSourceController> makeApiSourceController(AppScope& scope);

inline const Provider<ApiSourceController> apiSourceControllerProvider{"apiSourceController", makeApiSourceController};

}  // namespace vorblen
