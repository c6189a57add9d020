/*
 * Translates between Ollama's JSON and the OpenAI chat format, with no I/O. ollamaToOpenAi turns a
 * generate or chat body into one chat request, converting messages through ollama::message; the
 * way back is ollamaChunk for pieces with done false and ollamaFinal for the closing object with
 * done true. The model answers are built from ApiModel and share ollama::details, and the two
 * listings also share ollamaName and ollamaDigest, so a model looks the same in both. The caller
 * passes the current time in, so a result depends on the arguments alone.
 */
#include "app/gateway/ollama_format.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "app/core/json_value.h"

namespace vorblen {

namespace {

// Ollama's option names and the OpenAI fields they become, in the order they are copied.
struct OptionName {
    const char* ollama;
    const char* openAi;
};
constexpr OptionName kOptionNames[] = {
    {"temperature", "temperature"},
    {"top_p", "top_p"},
    {"top_k", "top_k"},
    {"min_p", "min_p"},
    {"seed", "seed"},
    {"stop", "stop"},
    {"repeat_penalty", "repeat_penalty"},
    {"presence_penalty", "presence_penalty"},
    {"frequency_penalty", "frequency_penalty"},
    {"num_predict", "max_tokens"},
};

// Ollama reads every image as base64 without a media type; the engine needs one in the URL.
constexpr const char* kImageUrlPrefix = "data:image/png;base64,";

// The fingerprint is a running 64-bit FNV-1a over four rounds of "<id>/<round>".
constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
// Four rounds of 16 hex digits make 64, the length of a SHA-256 digest in hex.
constexpr int kDigestRounds = 4;

// Counted from the moment of the call, so the reported expiry moves on with each request and is no
// real unloading time.
constexpr std::chrono::hours kRunningExpiry{24};

using Json = nlohmann::ordered_json;

Json text(const QString& value) {
    return value.toStdString();
}

// The fallback also stands in for null and for a value of another type, so callers need no check
// of their own.
std::string textOr(const Json& value, const char* fallback) {
    return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

// Returns a reference either to the argument, which must outlive its use, or to one shared empty
// object, so member lookups can go on without null checks.
const Json& objectOrEmpty(const Json& value) {
    static const Json empty = Json::object();
    return value.is_object() ? value : empty;
}

// XOR before the multiplication is what makes this FNV-1a. The product wraps modulo 2^64, and
// bytes are read as unsigned so that those above 127 are not sign-extended into the upper bits.
void feed(uint64_t& hash, const std::string& bytes) {
    for (const unsigned char byte : bytes) {
        hash ^= byte;
        hash *= kFnvPrime;
    }
}

// The first integer among the candidates, else 0.
int64_t countOf(const Json& first, const Json& second) {
    // An integer 0 here counts as found and keeps the second candidate from being used.
    if (const auto n = jsonInteger(first)) return *n;
    if (const auto n = jsonInteger(second)) return *n;
    return 0;
}

// An empty array or a missing field gives the empty object. An object standing where the array
// should be is taken as the choice itself.
const Json& firstChoice(const Json& answer) {
    const Json& choices = jsonMember(answer, "choices");
    return objectOrEmpty(choices.is_array() && !choices.empty() ? choices.front() : choices);
}

int64_t durationOf(const Json& milliseconds) {
    return milliseconds.is_number() ? ollama::nanoseconds(milliseconds.get<double>()) : 0;
}

}  // namespace

namespace ollama {

// Builds a new message from known fields only, so others are dropped. Content that is not a string
// becomes empty text. With images the content turns into a list of parts: "hi" and one image give
// a text part followed by an image_url part.
Json message(const Json& message) {
    const std::string role = textOr(jsonMember(message, "role"), "user");
    const std::string content = textOr(jsonMember(message, "content"), "");

    Json converted = Json::object();
    converted["role"] = role;
    const Json& images = jsonMember(message, "images");
    if (images.is_array() && !images.empty()) {
        Json parts = Json::array();
        // Without text there is no text part, only the images.
        if (!content.empty()) parts.push_back(Json{{"type", "text"}, {"text", content}});
        for (const auto& image : images) {
            if (!image.is_string()) continue;
            parts.push_back(
                Json{{"type", "image_url"}, {"image_url", Json{{"url", kImageUrlPrefix + image.get<std::string>()}}}});
        }
        converted["content"] = std::move(parts);
    } else {
        converted["content"] = content;
    }

    const Json& toolCalls = jsonMember(message, "tool_calls");
    if (toolCalls.is_array() && !toolCalls.empty()) {
        Json calls = Json::array();
        // Ids follow the position among all items, so a skipped item leaves a gap.
        for (size_t position = 0; position < toolCalls.size(); ++position) {
            const Json& function = jsonMember(toolCalls[position], "function");
            if (!function.is_object()) continue;
            const Json& args = jsonMember(function, "arguments");  // null when missing
            Json call = Json::object();
            call["id"] = "call_" + std::to_string(position);
            call["type"] = "function";
            // OpenAI carries the arguments as a string of JSON where Ollama has an object, so
            // {"n":1} is dumped to text. Missing arguments become "{}", which still parses.
            call["function"] = Json{{"name", jsonMember(function, "name")},
                                    {"arguments", args.is_null() ? std::string("{}") : args.dump()}};
            calls.push_back(std::move(call));
        }
        converted["tool_calls"] = std::move(calls);
    }

    const Json& toolName = jsonMember(message, "tool_name");
    // The name is set only on tool results; on other roles the field is ignored.
    if (role == "tool" && toolName.is_string()) converted["name"] = toolName;
    return converted;
}

// The reverse of the dump in message: the string {"n":1} becomes an object again. Null gives an
// empty object, a value that is not a string passes through, and a string that does not parse is
// kept as it is, so nothing the model wrote is lost.
Json arguments(const Json& arguments) {
    if (arguments.is_null()) return Json::object();
    if (!arguments.is_string()) return arguments;
    Json parsed = Json::parse(arguments.get_ref<const std::string&>(), nullptr, false);
    return parsed.is_discarded() ? arguments : parsed;
}

// Unknown values are written as empty strings instead of being left out, so every key is present
// for each model; without an architecture the families list is empty.
Json details(const ApiModel& model) {
    Json details = Json::object();
    details["parent_model"] = "";
    details["format"] = "gguf";
    details["family"] = text(model.architecture.value_or(QString()));
    details["families"] = model.architecture ? Json::array({text(*model.architecture)}) : Json::array();
    details["parameter_size"] = text(model.sizeLabel.value_or(QString()));
    details["quantization_level"] = "";
    return details;
}

// Formats in UTC with a fraction of three digits, or six when there are microseconds below the
// millisecond: 678,000 µs gives .678Z and 678,901 µs gives .678901Z. A missing time is shown as
// now.
std::string time(std::optional<OllamaTime> time, OllamaTime now) {
    using namespace std::chrono;
    // floor rounds towards the past, also before 1970, so the time of day left after taking off
    // the day is never negative.
    const auto micros = floor<microseconds>(time.value_or(now));
    const auto day = floor<days>(micros);
    const year_month_day date{day};
    const hh_mm_ss clock{micros - day};
    const auto millis = duration_cast<milliseconds>(clock.subseconds()).count();
    const auto microsOnly = (clock.subseconds() % milliseconds(1)).count();

    char buffer[48];
    int length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03d", int(date.year()),
                               unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                               int(clock.minutes().count()), int(clock.seconds().count()), int(millis));
    if (microsOnly != 0) {
        length += std::snprintf(buffer + length, sizeof buffer - size_t(length), "%03d", int(microsOnly));
    }
    return std::string(buffer, size_t(length)) + "Z";
}

// 1.5 ms gives 1,500,000. Infinite and NaN input gives 0, and values beyond 64 bits are held at
// the nearest limit.
int64_t nanoseconds(double milliseconds) {
    const double value = milliseconds * 1'000'000.0;
    if (!std::isfinite(value)) return 0;
    // llround is unspecified beyond the range; 2^63 is exact as a double.
    constexpr double kLimit = 9223372036854775808.0;
    if (value >= kLimit) return std::numeric_limits<int64_t>::max();
    if (value <= -kLimit) return std::numeric_limits<int64_t>::min();
    return std::llround(value);  // halves away from zero
}

}  // namespace ollama

// Gives no value in just two cases: a generate prompt that is neither missing nor a string, and a
// chat body whose messages are no array. Other fields of an unexpected type are left out and the
// conversion goes on.
std::optional<Json> ollamaToOpenAi(const Json& body, bool generate) {
    Json messages = Json::array();
    if (generate) {
        const Json& prompt = jsonMember(body, "prompt");
        if (!prompt.is_null() && !prompt.is_string()) return std::nullopt;
        const Json& system = jsonMember(body, "system");
        if (system.is_string() && !system.get_ref<const std::string&>().empty()) {
            messages.push_back(Json{{"role", "system"}, {"content", system}});
        }
        // The prompt is first put into the form of an Ollama chat message, so images take the same
        // path through message as in a chat. A missing prompt becomes empty text.
        Json user = Json::object();
        user["role"] = "user";
        user["content"] = prompt.is_string() ? prompt : Json("");
        user["images"] = jsonMember(body, "images");
        messages.push_back(ollama::message(user));
    } else {
        const Json& list = jsonMember(body, "messages");
        if (!list.is_array()) return std::nullopt;
        for (const auto& item : list) {
            // Items that are not objects are skipped without failing the request.
            if (item.is_object()) messages.push_back(ollama::message(item));
        }
    }

    Json converted = Json::object();
    converted["messages"] = std::move(messages);

    const Json& options = jsonMember(body, "options");
    if (options.is_object()) {
        for (const auto& name : kOptionNames) {
            const Json& value = jsonMember(options, name.ollama);
            // Booleans, objects and null are not copied, so the engine's own default applies to
            // them.
            if (value.is_number() || value.is_string() || value.is_array()) converted[name.openAi] = value;
        }
        // Ollama's -1 means "no limit"; the engine knows no such value.
        const auto maxTokens = converted.find("max_tokens");
        if (maxTokens != converted.end()) {
            const auto limit = jsonInteger(*maxTokens);
            // Removes 0 and every negative integer, not only -1: num_predict 128 stays as
            // max_tokens 128, while -2 leaves no max_tokens at all.
            if (limit && *limit < 1) converted.erase(maxTokens);
        }
    }

    const Json& format = jsonMember(body, "format");
    // The word "json" asks for any JSON object, while an object is itself the schema and gets
    // wrapped under a fixed name. Other values add no response_format.
    if (format.is_string() && format.get_ref<const std::string&>() == "json") {
        converted["response_format"] = Json{{"type", "json_object"}};
    } else if (format.is_object()) {
        converted["response_format"] =
            Json{{"type", "json_schema"}, {"json_schema", Json{{"name", "output"}, {"schema", format}}}};
    }

    const Json& tools = jsonMember(body, "tools");
    if (tools.is_array() && !tools.empty()) converted["tools"] = tools;

    const Json& think = jsonMember(body, "think");
    // Only true and false are passed on; a string in this field has no effect.
    if (think.is_boolean()) converted["chat_template_kwargs"] = Json{{"enable_thinking", think}};
    return converted;
}

// The text goes into response for generate and into message.content for chat. The thinking key
// appears only when there is such text, so a client can test for its presence.
Json ollamaChunk(const QString& model, const QString& content, bool generate, const QString& thinking, OllamaTime now) {
    Json chunk = Json::object();
    chunk["model"] = text(model);
    chunk["created_at"] = ollama::time(now, now);
    if (generate) {
        chunk["response"] = text(content);
        if (!thinking.isEmpty()) chunk["thinking"] = text(thinking);
    } else {
        Json message = Json::object();
        message["role"] = "assistant";
        message["content"] = text(content);
        if (!thinking.isEmpty()) message["thinking"] = text(thinking);
        chunk["message"] = std::move(message);
    }
    chunk["done"] = false;
    return chunk;
}

// With withText false the content stays empty and thinking is left out, while tool calls, counts
// and durations are still reported; this fits a stream whose chunks have already carried the text.
Json ollamaFinal(const QString& model, const Json& answer, std::chrono::microseconds elapsed, bool generate,
                 bool withText, OllamaTime now) {
    // This reference and the ones taken from it point into answer or the shared empty object, so a
    // malformed answer yields empty text and zero counts instead of an exception.
    const Json& choice = firstChoice(answer);
    const Json& message = objectOrEmpty(jsonMember(choice, "message"));

    const std::string content = withText ? textOr(jsonMember(message, "content"), "") : std::string();
    const std::string thinking = withText ? textOr(jsonMember(message, "reasoning_content"), "") : std::string();

    Json toolCalls = Json::array();
    const Json& calls = jsonMember(message, "tool_calls");
    if (calls.is_array()) {
        // Keeps only the name and arguments of each call; the id and type are dropped, and entries
        // without a function object are skipped.
        for (const auto& call : calls) {
            const Json& function = jsonMember(call, "function");
            if (!function.is_object()) continue;
            toolCalls.push_back(
                Json{{"function", Json{{"name", jsonMember(function, "name")},
                                       {"arguments", ollama::arguments(jsonMember(function, "arguments"))}}}});
        }
    }

    // The counts prefer timings and fall back on usage; the durations have no fallback and are 0
    // without timings.
    const Json& timings = objectOrEmpty(jsonMember(answer, "timings"));
    const Json& usage = objectOrEmpty(jsonMember(answer, "usage"));

    Json last = Json::object();
    last["model"] = text(model);
    last["created_at"] = ollama::time(now, now);
    if (generate) {
        last["response"] = content;
        if (!thinking.empty()) last["thinking"] = thinking;
    } else {
        Json reply = Json::object();
        reply["role"] = "assistant";
        reply["content"] = content;
        if (!thinking.empty()) reply["thinking"] = thinking;
        // Only the chat form can carry tool calls; for generate the collected list is not used.
        if (!toolCalls.empty()) reply["tool_calls"] = std::move(toolCalls);
        last["message"] = std::move(reply);
    }
    last["done"] = true;
    const Json& finishReason = jsonMember(choice, "finish_reason");
    // Only "length" is passed on. Every other reason, "tool_calls" or a missing one included, is
    // reported as "stop".
    last["done_reason"] =
        finishReason.is_string() && finishReason.get_ref<const std::string&>() == "length" ? "length" : "stop";
    // From microseconds to nanoseconds: 2,500 µs becomes 2,500,000.
    last["total_duration"] = int64_t(elapsed.count()) * 1000;
    last["load_duration"] = 0;
    last["prompt_eval_count"] = countOf(jsonMember(timings, "prompt_n"), jsonMember(usage, "prompt_tokens"));
    last["prompt_eval_duration"] = durationOf(jsonMember(timings, "prompt_ms"));
    last["eval_count"] = countOf(jsonMember(timings, "predicted_n"), jsonMember(usage, "completion_tokens"));
    last["eval_duration"] = durationOf(jsonMember(timings, "predicted_ms"));
    return last;
}

// Dumping through the JSON library escapes quotes and line breaks in the message.
QString ollamaError(const QString& message) {
    Json error = Json::object();
    error["error"] = text(message);
    return QString::fromStdString(error.dump());
}

// An id without a tag gets one, so "m" becomes "m:latest", while "m:7b" already has its tag and
// stays.
QString ollamaName(const ApiModel& model) {
    return model.apiId.contains(QLatin1Char(':')) ? model.apiId : model.apiId + QStringLiteral(":latest");
}

// Depends on modelId alone: the same model keeps its digest between calls, and a change to the
// file behind it does not show.
QString ollamaDigest(const ApiModel& model) {
    const std::string id = model.modelId.toStdString();
    uint64_t hash = kFnvOffsetBasis;
    std::string digest;
    for (int round = 0; round < kDigestRounds; ++round) {
        // The hash is not reset between rounds, so for the id "x" the second round feeds "x/1"
        // into the state that "x/0" left behind.
        feed(hash, id + "/" + std::to_string(round));
        char hex[17];
        // Padding with zeros keeps each round at 16 digits and the digest at 64; the 17th byte
        // holds the terminator.
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
        digest += hex;
    }
    return QString::fromStdString(digest);
}

Json ollamaTags(const std::vector<ApiModel>& models, OllamaTime now) {
    Json entries = Json::array();
    for (const auto& model : models) {
        // Image models are left out here and in ollamaRunning; embedding models stay in both.
        if (model.kind == ApiModelKind::image) continue;
        const Json name = text(ollamaName(model));
        Json entry = Json::object();
        entry["name"] = name;
        entry["model"] = name;
        // A model without a modification time shows the current one, so its value changes with
        // each call.
        entry["modified_at"] = ollama::time(model.modified, now);
        entry["size"] = model.size;
        entry["digest"] = text(ollamaDigest(model));
        entry["details"] = ollama::details(model);
        entries.push_back(std::move(entry));
    }
    return Json{{"models", std::move(entries)}};
}

// The same entries as in ollamaTags, narrowed to loaded models, with an expiry in place of the
// modification time.
Json ollamaRunning(const std::vector<ApiModel>& models, OllamaTime now) {
    Json entries = Json::array();
    for (const auto& model : models) {
        if (!model.loaded || model.kind == ApiModelKind::image) continue;
        const Json name = text(ollamaName(model));
        Json entry = Json::object();
        entry["name"] = name;
        entry["model"] = name;
        entry["size"] = model.size;
        entry["digest"] = text(ollamaDigest(model));
        entry["details"] = ollama::details(model);
        entry["expires_at"] = ollama::time(now + kRunningExpiry, now);
        entry["size_vram"] = 0;
        entries.push_back(std::move(entry));
    }
    return Json{{"models", std::move(entries)}};
}

Json ollamaShow(const ApiModel& model, OllamaTime now) {
    Json info = Json::object();
    info["general.architecture"] = text(model.architecture.value_or(QString()));
    // The key is built from the architecture, so both values are needed: "abc" with 8192 gives
    // "abc.context_length": 8192.
    if (model.architecture && model.contextLength) {
        info[model.architecture->toStdString() + ".context_length"] = *model.contextLength;
    }

    Json capabilities = Json::array();
    // An embedding model lists that one capability. Other kinds get completion and tools whatever
    // the model, and vision only when it is flagged.
    if (model.kind == ApiModelKind::embedding) {
        capabilities.push_back("embedding");
    } else {
        capabilities.push_back("completion");
        if (model.vision) capabilities.push_back("vision");
        capabilities.push_back("tools");
    }

    Json show = Json::object();
    show["modelfile"] = "";
    show["parameters"] = "";
    show["template"] = "";
    show["details"] = ollama::details(model);
    show["model_info"] = std::move(info);
    show["capabilities"] = std::move(capabilities);
    show["modified_at"] = ollama::time(model.modified, now);
    return show;
}

}  // namespace vorblen
