// Checks an outside OpenAI-compatible server before the host uses it: normalises the address the
// user typed, accepts only servers whose addresses are all local or private, and lists their
// models with the optional key.
//
// Guarantees: nothing is thrown to the caller, every failure is an ApiProblem; the key goes only
// to addresses that passed the locality check (the connection is pinned to exactly those, so a
// second name lookup cannot send it elsewhere), only in the authorization header, and appears in
// no error text or log. The probe never uses a proxy and follows no redirect.
// Not guaranteed: that the server still answers, or answers the same, later. Main thread only.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/app_scope.h"

namespace vorblen {

enum class ApiProblem {
    badAddress,    // the address cannot be normalised
    notLocal,      // the host does not resolve only to local or private addresses
    unreachable,   // no connection, a time-out or a TLS failure
    unauthorized,  // status 401 or 403
    noModels,      // a JSON object that lists no models
    failed,        // anything else
};

QString apiProblemName(ApiProblem problem);

// The models of a server (at most 200, no duplicates, in its order), or a problem and no models.
struct ApiProbeResult {
    QStringList models;
    std::optional<ApiProblem> problem;

    bool operator==(const ApiProbeResult&) const = default;
};

// Resolves a host name to its addresses; throws SocketError when the name cannot be resolved.
using ApiLookup = std::function<QCoro::Task<QList<QHostAddress>>(QString host)>;

// The system's name lookup.
QCoro::Task<QList<QHostAddress>> systemApiLookup(QString host);

inline const Provider<ApiLookup> apiLookupProvider{
    "apiLookup", [](AppScope&) { return std::make_shared<ApiLookup>(&systemApiLookup); }};

struct ApiProbeLimits {
    std::chrono::milliseconds connect{8'000};
    std::chrono::milliseconds answer{15'000};  // from the request to the response head
    std::chrono::milliseconds body{15'000};    // reading the whole body
};

// The base URL for what the user typed ("localhost:1234" → "http://localhost:1234/v1"), or none.
std::optional<QString> normalizeApiBase(const QString& typed);

// Whether every address of the URL's host is private; an IP literal is its own only address, a
// name is resolved through the lookup. An empty answer is not local. Throws what the lookup throws.
QCoro::Task<bool> isLocalApiAddress(QUrl url, ApiLookup lookup);
// The same check, answering the addresses that passed (to pin a connection to them), or nothing
// when the host is not local. For an IP literal, the literal itself.
QCoro::Task<std::optional<QList<QHostAddress>>> localApiAddresses(QUrl url, ApiLookup lookup);

// GET <base>/models, and what it tells about the server.
QCoro::Task<ApiProbeResult> probeApiEndpoint(QString baseUrl, QString key, ApiLookup lookup,
                                             ApiProbeLimits limits = {});

// The model ids of a listing: "data" (OpenAI) or "models" (Ollama) entries, each by its "id" or,
// when that is missing or null, its "name".
QStringList parseApiModels(const QString& body);

}  // namespace vorblen
