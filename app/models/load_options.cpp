/*
 * Reads, writes and copies the load settings of one model. fromJson passes each key through a
 * small helper that gives std::nullopt for a missing, mistyped or out-of-range value; fields that
 * may be absent keep that, the others replace it with their default. toJson is the mirror image
 * and leaves out what equals the default, so both must agree on keys and defaults. copyWith
 * rebuilds the value field by field and checks no ranges. A new field therefore needs a line in
 * all three functions and a member in Changes.
 */
#include "app/models/load_options.h"

#include <QRegularExpression>
#include <cmath>

namespace vorblen {
namespace {

// Text limits count UTF-16 units, as QString::size() does, not bytes or visible characters. A text
// exactly at its limit is accepted.
constexpr qsizetype kMaxSystemPrompt = 8000;
constexpr qsizetype kMaxBudgetMessage = 500;
constexpr qsizetype kMaxPath = 4095;
constexpr qsizetype kMaxExtraArgs = 4000;
constexpr qsizetype kMaxDraftId = 64;
constexpr qsizetype kMaxShards = 8;

// The range is checked in 64 bits before narrowing, so a huge number cannot wrap into a valid one.
// Callers must pass bounds that fit an int, or the cast could change the value.
std::optional<int> integerIn(const Json& object, const char* key, int64_t low, int64_t high) {
    const auto n = jsonIntegerIn(jsonMember(object, key), low, high);
    return n ? std::optional<int>(static_cast<int>(*n)) : std::nullopt;
}

// Both bounds are inclusive. A value outside is dropped, not clamped: top_p 1.01 reads as absent,
// not as 1.
std::optional<double> realIn(const Json& object, const char* key, double low, double high) {
    const auto x = jsonNumber(jsonMember(object, key));
    if (x && std::isfinite(*x) && *x >= low && *x <= high) return x;
    return std::nullopt;
}

// There is no upper bound here, so the finite check is what keeps infinity out. Zero is refused.
std::optional<double> positiveReal(const Json& object, const char* key) {
    const auto x = jsonNumber(jsonMember(object, key));
    if (x && std::isfinite(*x) && *x > 0) return x;
    return std::nullopt;
}

// An overlong text is dropped whole, never cut: 8000 characters of system prompt are kept, 8001
// read as absent. Empty text counts as absent too.
std::optional<QString> textIn(const Json& object, const char* key, qsizetype maxLength) {
    const auto text = jsonText(jsonMember(object, key));
    if (text && !text->isEmpty() && text->size() <= maxLength && !text->contains(QChar(u'\0'))) return text;
    return std::nullopt;
}

// hasMatch() is satisfied by a match anywhere in the text, so the pattern must be anchored at both
// ends to check the whole of it.
std::optional<QString> matching(const Json& object, const char* key, const QRegularExpression& pattern) {
    const auto text = jsonText(jsonMember(object, key));
    if (text && pattern.match(*text).hasMatch()) return text;
    return std::nullopt;
}

// An unknown name gives std::nullopt, and the caller picks the default.
template <typename Enum>
std::optional<Enum> enumIn(const Json& object, const char* key) {
    const auto text = jsonText(jsonMember(object, key));
    return text ? enumFromName<Enum>(*text) : std::nullopt;
}

// Refuses control characters and commas anywhere in the path: "/b,c" and a path with a tab both
// fail, while spaces pass.
bool isPlainPath(const QString& text) {
    if (text.isEmpty() || text.size() > kMaxPath) return false;
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c == u',') return false;
    }
    return true;
}

template <typename T>
void putOptional(Json& out, const char* key, const std::optional<T>& value) {
    if (value) out[key] = *value;
}

// Preferred over the template for QString, which has to be converted to UTF-8 first. A present but
// empty string is still written.
void putOptional(Json& out, const char* key, const std::optional<QString>& value) {
    if (value) out[key] = utf8(*value);
}

// The fallback must be the value fromJson uses for a missing key. If they differed, a setting
// equal to this one would be left out here and come back as the other.
template <typename Enum>
void putEnum(Json& out, const char* key, Enum value, Enum fallback) {
    if (value != fallback) out[key] = utf8(enumName(value));
}

}  // namespace

// Starts from the defaults and returns them unchanged for anything but an object, so callers need
// no error path.
LoadOptions LoadOptions::fromJson(const Json& v) {
    LoadOptions o;
    if (!v.is_object()) return o;
    // One letter plus up to 31 more characters, so 32 at most. The anchored pattern ends at the
    // very end of the text, so "Vulkan0" followed by a line feed is refused. Both patterns are
    // static and are built only on the first call that gets here.
    static const QRegularExpression devicePattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z][A-Za-z0-9_]{0,31}")));
    static const QRegularExpression enginePattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9]{1,16}")));
    o.contextSize = integerIn(v, "ctx", 2048, 262'144);
    o.device = matching(v, "device", devicePattern);
    // -1 is a stored choice (all layers) and differs from an absent value.
    o.gpuLayers = integerIn(v, "ngl", -1, 4096);
    o.threads = integerIn(v, "threads", 1, 128);
    o.batchThreads = integerIn(v, "threads_batch", 1, 128);
    o.batchSize = integerIn(v, "batch", 32, 65'536);
    o.ubatchSize = integerIn(v, "ubatch", 32, 65'536);
    o.flashAttention = enumIn<FlashAttentionMode>(v, "fa").value_or(FlashAttentionMode::Auto);
    o.kvCacheType = enumIn<KvCacheType>(v, "kv").value_or(KvCacheType::F16);
    o.loadMode = enumIn<LoadMode>(v, "load").value_or(LoadMode::Auto);
    // Only a real JSON false switches these two off. A missing key or the text "false" leaves them
    // on.
    o.fitMemory = jsonMember(v, "fit") != Json(false);
    o.kvOffload = jsonMember(v, "kv_offload") != Json(false);
    o.cpuMoeLayers = integerIn(v, "cpu_moe", -1, 4096);
    o.expertsUsed = integerIn(v, "experts_used", 1, 4096);
    o.moeCacheMib = integerIn(v, "moe_cache_mib", 0, 1'048'576);
    o.ropeFreqBase = positiveReal(v, "rope_base");
    o.ropeFreqScale = positiveReal(v, "rope_scale");
    o.speculative = enumIn<SpeculativeMode>(v, "spec").value_or(SpeculativeMode::Auto);
    // Only the length is checked, so unlike the textIn fields an empty draft is kept as a value of
    // its own.
    if (const auto draft = jsonText(jsonMember(v, "draft")); draft && draft->size() <= kMaxDraftId) {
        o.draftModelId = draft;
    }
    o.draftTokens = integerIn(v, "draft_n", 1, 64);
    o.engine = matching(v, "engine", enginePattern);
    // No default is filled in: absent means that the type follows kvCacheType, which a fixed value
    // could not express.
    o.vCacheType = enumIn<KvCacheType>(v, "kv_v");
    o.lazyMode = enumIn<LazyMode>(v, "lazy").value_or(LazyMode::Auto);
    if (const Json& shards = jsonMember(v, "shards"); shards.is_array()) {
        // Bad entries are skipped and do not use up one of the eight places. The count is tested
        // after each entry, so the list cannot grow past the limit and later entries are not
        // looked at.
        for (const Json& entry : shards) {
            const auto path = jsonText(entry);
            if (path && isPlainPath(*path)) o.shards.append(*path);
            if (o.shards.size() == kMaxShards) break;
        }
    }
    o.systemPrompt = textIn(v, "system", kMaxSystemPrompt);
    o.temperature = realIn(v, "temp", 0, 5);
    o.topK = integerIn(v, "top_k", 0, 100'000);
    o.topP = realIn(v, "top_p", 0, 1);
    o.minP = realIn(v, "min_p", 0, 1);
    o.repeatPenalty = realIn(v, "repeat_penalty", 0, 5);
    o.presencePenalty = realIn(v, "presence_penalty", -2, 2);
    // The upper bound is the largest 32-bit int, so the narrowing in integerIn is exact.
    o.seed = integerIn(v, "seed", 0, 2'147'483'647);
    o.reasoning = enumIn<ReasoningMode>(v, "reasoning").value_or(ReasoningMode::Auto);
    o.reasoningBudget = integerIn(v, "reasoning_budget", 0, 1'048'576);
    o.reasoningBudgetMessage = textIn(v, "reasoning_budget_message", kMaxBudgetMessage);
    o.ctxCheckpoints = integerIn(v, "ctx_checkpoints", 0, 1024);
    o.chatTemplateFile = textIn(v, "chat_template_file", kMaxPath);
    // Blank text such as three spaces is not empty, so it is held as typed, though toJson will not
    // write it.
    o.extraArgs = textIn(v, "extra_args", kMaxExtraArgs).value_or(QString());
    return o;
}

// Keys are written in a fixed order that the tests compare as text. isDefault() asks whether this
// result is empty, so writing a default value here would make untouched options look changed.
Json LoadOptions::toJson() const {
    // Starts as an object, so default options give {} and not null.
    Json out = Json::object();
    putOptional(out, "ctx", contextSize);
    putOptional(out, "device", device);
    putOptional(out, "ngl", gpuLayers);
    putOptional(out, "threads", threads);
    putOptional(out, "threads_batch", batchThreads);
    putOptional(out, "batch", batchSize);
    putOptional(out, "ubatch", ubatchSize);
    putEnum(out, "fa", flashAttention, FlashAttentionMode::Auto);
    putEnum(out, "kv", kvCacheType, KvCacheType::F16);
    putEnum(out, "load", loadMode, LoadMode::Auto);
    // Written only when false, because true is what a missing key reads as.
    if (!fitMemory) out["fit"] = false;
    if (!kvOffload) out["kv_offload"] = false;
    putOptional(out, "cpu_moe", cpuMoeLayers);
    putOptional(out, "experts_used", expertsUsed);
    putOptional(out, "moe_cache_mib", moeCacheMib);
    putOptional(out, "rope_base", ropeFreqBase);
    putOptional(out, "rope_scale", ropeFreqScale);
    putEnum(out, "spec", speculative, SpeculativeMode::Auto);
    putOptional(out, "draft", draftModelId);
    putOptional(out, "draft_n", draftTokens);
    putOptional(out, "engine", engine);
    // Written whenever it is set, even if it equals kvCacheType or F16, since being set is itself
    // the choice.
    if (vCacheType) out["kv_v"] = utf8(enumName(*vCacheType));
    putEnum(out, "lazy", lazyMode, LazyMode::Auto);
    if (!shards.isEmpty()) {
        Json list = Json::array();
        for (const QString& shard : shards) list.push_back(utf8(shard));
        out["shards"] = std::move(list);
    }
    // copyWith can hold an empty prompt although reading never yields one; it is left out as if
    // absent.
    if (systemPrompt && !systemPrompt->isEmpty()) out["system"] = utf8(*systemPrompt);
    putOptional(out, "temp", temperature);
    putOptional(out, "top_k", topK);
    putOptional(out, "top_p", topP);
    putOptional(out, "min_p", minP);
    putOptional(out, "repeat_penalty", repeatPenalty);
    putOptional(out, "presence_penalty", presencePenalty);
    putOptional(out, "seed", seed);
    putEnum(out, "reasoning", reasoning, ReasoningMode::Auto);
    putOptional(out, "reasoning_budget", reasoningBudget);
    if (reasoningBudgetMessage && !reasoningBudgetMessage->isEmpty()) {
        out["reasoning_budget_message"] = utf8(*reasoningBudgetMessage);
    }
    putOptional(out, "ctx_checkpoints", ctxCheckpoints);
    putOptional(out, "chat_template_file", chatTemplateFile);
    // Trimming only decides whether there is anything to write; the text itself keeps its outer
    // spaces.
    if (!extraArgs.trimmed().isEmpty()) out["extra_args"] = utf8(extraArgs);
    return out;
}

// Starts from a default object, not from a copy of this one, so a field without a line here would
// silently reset. applyTo serves the fields that can be kept, set or cleared; keepOr serves those
// that always have a value and can only be kept or replaced.
LoadOptions LoadOptions::copyWith(const Changes& c) const {
    LoadOptions o;
    o.contextSize = c.contextSize.applyTo(contextSize);
    o.device = c.device.applyTo(device);
    o.gpuLayers = c.gpuLayers.applyTo(gpuLayers);
    o.threads = c.threads.applyTo(threads);
    o.batchThreads = c.batchThreads.applyTo(batchThreads);
    o.batchSize = c.batchSize.applyTo(batchSize);
    o.ubatchSize = c.ubatchSize.applyTo(ubatchSize);
    o.flashAttention = keepOr(c.flashAttention, flashAttention);
    o.kvCacheType = keepOr(c.kvCacheType, kvCacheType);
    o.loadMode = keepOr(c.loadMode, loadMode);
    o.fitMemory = keepOr(c.fitMemory, fitMemory);
    o.kvOffload = keepOr(c.kvOffload, kvOffload);
    o.cpuMoeLayers = c.cpuMoeLayers.applyTo(cpuMoeLayers);
    o.expertsUsed = c.expertsUsed.applyTo(expertsUsed);
    o.moeCacheMib = c.moeCacheMib.applyTo(moeCacheMib);
    o.ropeFreqBase = c.ropeFreqBase.applyTo(ropeFreqBase);
    o.ropeFreqScale = c.ropeFreqScale.applyTo(ropeFreqScale);
    o.speculative = keepOr(c.speculative, speculative);
    o.draftModelId = c.draftModelId.applyTo(draftModelId);
    o.draftTokens = c.draftTokens.applyTo(draftTokens);
    o.engine = c.engine.applyTo(engine);
    o.vCacheType = c.vCacheType.applyTo(vCacheType);
    o.lazyMode = keepOr(c.lazyMode, lazyMode);
    // A given list replaces the old one whole. Neither the limit of eight nor the path check is
    // applied here.
    o.shards = keepOr(c.shards, shards);
    o.systemPrompt = c.systemPrompt.applyTo(systemPrompt);
    o.temperature = c.temperature.applyTo(temperature);
    o.topK = c.topK.applyTo(topK);
    o.topP = c.topP.applyTo(topP);
    o.minP = c.minP.applyTo(minP);
    o.repeatPenalty = c.repeatPenalty.applyTo(repeatPenalty);
    o.presencePenalty = c.presencePenalty.applyTo(presencePenalty);
    o.seed = c.seed.applyTo(seed);
    o.reasoning = keepOr(c.reasoning, reasoning);
    o.reasoningBudget = c.reasoningBudget.applyTo(reasoningBudget);
    o.reasoningBudgetMessage = c.reasoningBudgetMessage.applyTo(reasoningBudgetMessage);
    o.ctxCheckpoints = c.ctxCheckpoints.applyTo(ctxCheckpoints);
    o.chatTemplateFile = c.chatTemplateFile.applyTo(chatTemplateFile);
    // There is no clearing to absent; an empty string does that job.
    o.extraArgs = keepOr(c.extraArgs, extraArgs);
    return o;
}

}  // namespace vorblen
