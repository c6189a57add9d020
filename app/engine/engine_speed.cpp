#include "app/engine/engine_speed.h"

#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "app/core/errors.h"
#include "app/core/http_client.h"

namespace vorblen {

namespace {

using Json = nlohmann::ordered_json;

const QString kWarmUpPrompt = QStringLiteral("Say OK.");
const QString kMeasuredPrompt = QStringLiteral(
    "Translate into Chinese: The quarterly review covered the migration of the billing service, the new on-call "
    "rotation, two open security findings and the budget for next year. Most of the discussion was about whether "
    "the database upgrade should happen before or after the holiday freeze, and who would own the rollback plan if "
    "the upgrade failed. The team agreed to publish a short summary by Friday.");
constexpr int kWarmUpTokens = 4;
constexpr int kMeasuredTokens = 48;
constexpr double kPromptTokens = 120;
constexpr double kGeneratedTokens = 40;
constexpr qint64 kMaxReplyBytes = 16 << 20;
// Two adjacent-pair sets sharing less than this part of their union are different texts.
constexpr double kGarbledBelow = 0.2;

std::optional<double> nonNegativeFinite(const Json& value, const char* key) {
    const auto found = value.find(key);
    if (found == value.end() || !found->is_number()) return std::nullopt;
    const double number = found->get<double>();
    if (!std::isfinite(number) || number < 0) return std::nullopt;
    return number;
}

QString textAt(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? QString::fromStdString(found->get<std::string>()) : QString();
}

// The decoded answer of a 200 reply, none for any other status. Throws on a transport failure
// and on a body that is not JSON.
QCoro::Task<std::optional<Json>> askEngine(HttpClient* client, const EngineSession* session, const bool* expired,
                                           QString prompt, int maxTokens) {
    if (*expired) throw TimeoutError(QStringLiteral("Speed measurement timed out"));
    const Json body{{"model", session->model.toStdString()},
                    {"temperature", 0},
                    {"seed", 1},
                    {"max_tokens", maxTokens},
                    {"chat_template_kwargs", {{"enable_thinking", false}}},
                    {"messages", Json::array({{{"role", "user"}, {"content", prompt.toStdString()}}})}};
    HttpRequest request;
    request.method = "POST";
    request.url = QUrl(session->baseUrl() + QStringLiteral("/chat/completions"));
    request.headers.append({"authorization", "Bearer " + session->token.toUtf8()});
    request.headers.append({QByteArray("content-type"), QByteArray("application/json")});
    request.body = QByteArray::fromStdString(body.dump());
    const auto exchange = client->start(std::move(request));
    const HttpResponseHead head = co_await exchange->head();
    if (head.status != 200) {
        exchange->abort();
        co_return std::nullopt;
    }
    const QByteArray reply = co_await exchange->readAll(kMaxReplyBytes);
    Json decoded = Json::parse(reply.toStdString(), nullptr, false);
    if (decoded.is_discarded()) throw FormatError(QStringLiteral("Engine reply is not JSON"));
    co_return decoded;
}

QString answerText(const Json& answer) {
    const auto choices = answer.find("choices");
    if (choices == answer.end() || !choices->is_array() || choices->empty()) return {};
    const Json& first = choices->front();
    if (!first.is_object()) return {};
    const auto message = first.find("message");
    if (message == first.end() || !message->is_object()) return {};
    return textAt(*message, "reasoning_content") + textAt(*message, "content");
}

std::set<std::pair<uint, uint>> adjacentPairs(const QString& text) {
    static const QRegularExpression whitespace(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    QString squeezed = text;
    squeezed.remove(whitespace);
    const QList<uint> points = squeezed.toUcs4();
    std::set<std::pair<uint, uint>> pairs;
    for (qsizetype i = 1; i < points.size(); ++i) pairs.emplace(points[i - 1], points[i]);
    return pairs;
}

}  // namespace

std::optional<DeviceSpeed> DeviceSpeed::fromJson(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto gpu = nonNegativeFinite(value, "gpu");
    const auto cpu = nonNegativeFinite(value, "cpu");
    if (!gpu || !cpu) return std::nullopt;
    const auto garbled = value.find("garbled");
    return DeviceSpeed{*gpu, *cpu, garbled != value.end() && garbled->is_boolean() && garbled->get<bool>()};
}

Json DeviceSpeed::toJson() const {
    Json json{{"gpu", gpu}, {"cpu", cpu}};
    if (garbled) json["garbled"] = true;
    return json;
}

QString deviceSpeedKey(const QString& modelId, const QString& deviceName) {
    return modelId + u'|' + deviceName;
}

double blendedSpeed(const ReplyTiming& timing) {
    const double prompt = timing.promptPerSecond.value_or(timing.predictedPerSecond);
    return kGeneratedTokens / (kPromptTokens / prompt + kGeneratedTokens / timing.predictedPerSecond);
}

QCoro::Task<std::optional<SpeedSample>> measureEngine(EngineSession session, std::chrono::milliseconds timeout,
                                                      std::chrono::milliseconds connectTimeout) {
    // Closed at once, with whatever still runs, when this frame ends.
    HttpClient client(HttpClientOptions{.connectTimeout = connectTimeout, .caFile = {}, .pinnedAddresses = {}});
    bool expired = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &deadline, [&expired, &client] {
        expired = true;
        client.abortAll();
    });
    deadline.start(timeout);
    try {
        auto warmUp = askEngine(&client, &session, &expired, kWarmUpPrompt, kWarmUpTokens);
        (void)co_await std::move(warmUp);
        auto measured = askEngine(&client, &session, &expired, kMeasuredPrompt, kMeasuredTokens);
        const std::optional<Json> answer = co_await std::move(measured);
        if (!answer || expired) co_return std::nullopt;
        const std::optional<ReplyTiming> timing = ReplyTiming::fromBody(*answer);
        if (!timing) co_return std::nullopt;
        co_return SpeedSample{blendedSpeed(*timing), answerText(*answer)};
    } catch (...) {
        co_return std::nullopt;  // refused, aborted at the deadline, not JSON: no measurement
    }
}

bool looksGarbled(const QString& deviceText, const QString& processorText) {
    const auto device = adjacentPairs(deviceText);
    if (device.empty()) return true;
    const auto processor = adjacentPairs(processorText);
    if (processor.empty()) return false;
    std::size_t shared = 0;
    for (const auto& pair : device) shared += processor.count(pair);
    const std::size_t united = device.size() + processor.size() - shared;
    return static_cast<double>(shared) / static_cast<double>(united) < kGarbledBelow;
}

}  // namespace vorblen
