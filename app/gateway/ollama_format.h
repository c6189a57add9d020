// Conversions between Ollama's chat and generate formats and the OpenAI chat format that the
// engine speaks, and the builders of Ollama's model listings. Stateless: apart from the time they
// are given (the current time by default) they read nothing and change nothing, so any handler
// may call them. Every object keeps its keys in the order Ollama clients know; nothing here
// checks names or models, and nothing throws for odd input: a body of the wrong shape converts
// to none or to the parts that fit.
#pragma once

#include <QString>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/gateway/local_api_host.h"

namespace vorblen {

using OllamaTime = std::chrono::system_clock::time_point;

// An Ollama "chat" body ("messages") or, with `generate`, a "generate" body ("prompt",
// "system") as an OpenAI chat body; none when its messages or prompt have the wrong type.
std::optional<nlohmann::ordered_json> ollamaToOpenAi(const nlohmann::ordered_json& body, bool generate);

// One streamed piece of an answer.
nlohmann::ordered_json ollamaChunk(const QString& model, const QString& content, bool generate, const QString& thinking,
                                   OllamaTime now = std::chrono::system_clock::now());

// The last object of an answer, from the engine's whole OpenAI answer. `withText` is off after a
// streamed answer, whose text already went out in the pieces.
nlohmann::ordered_json ollamaFinal(const QString& model, const nlohmann::ordered_json& answer,
                                   std::chrono::microseconds elapsed, bool generate, bool withText,
                                   OllamaTime now = std::chrono::system_clock::now());

// {"error":<message>}.
QString ollamaError(const QString& message);

// The API id, with ":latest" added when it has no tag.
QString ollamaName(const ApiModel& model);
// 64 lower-case hex digits that depend only on the model id: stable across calls and hosts.
QString ollamaDigest(const ApiModel& model);

nlohmann::ordered_json ollamaTags(const std::vector<ApiModel>& models,
                                  OllamaTime now = std::chrono::system_clock::now());
nlohmann::ordered_json ollamaRunning(const std::vector<ApiModel>& models,
                                     OllamaTime now = std::chrono::system_clock::now());
nlohmann::ordered_json ollamaShow(const ApiModel& model, OllamaTime now = std::chrono::system_clock::now());

// The steps the operations above are made of, open for their tests.
namespace ollama {

// One Ollama message as an OpenAI message: images as data URL parts, tool calls numbered by
// their position, everything else dropped.
nlohmann::ordered_json message(const nlohmann::ordered_json& message);
// A tool call's OpenAI "arguments" (usually JSON text) as the value Ollama carries.
nlohmann::ordered_json arguments(const nlohmann::ordered_json& arguments);
nlohmann::ordered_json details(const ApiModel& model);
// UTC, ISO 8601 with milliseconds, and microseconds only when there are any: "...T05:06:07.089Z".
std::string time(std::optional<OllamaTime> time, OllamaTime now = std::chrono::system_clock::now());
// Milliseconds as whole nanoseconds, halves away from zero.
int64_t nanoseconds(double milliseconds);

}  // namespace ollama

}  // namespace vorblen
