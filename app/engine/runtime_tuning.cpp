/*
 * Checks engine settings and turns them into the llama-server command line. Extra options typed as
 * text pass through `parseExtraArgs`, which splits them, and `sanitizeExtraArgs`, which drops
 * those the application reserves, before they belong in `extraArgs`. `valid` then judges the whole
 * tuning, and `serverArguments` writes it out without checking again, so it relies on a tuning
 * that passed. An unset optional passes its range check and in general leaves the choice to the
 * engine.
 */
#include "app/engine/runtime_tuning.h"

#include <QRegularExpression>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

namespace vorblen {

namespace {

// Limits the engine or the host fix for each option.
constexpr int kMaxThreads = 128;
// Shared by `gpuLayers` and `cpuMoeLayers`, which both also take -1 for all layers.
constexpr int kMaxLayers = 4096;
constexpr int kMinBatch = 32;
constexpr int kMaxBatch = 65536;
constexpr int kMaxExperts = 4096;
constexpr int kMaxMoeCacheMib = 1048576;
constexpr int kMaxDraftTokens = 64;
constexpr int kMaxShards = 8;
constexpr int kMaxTopK = 100000;
// The largest 32-bit signed value, so for an int seed only the lower bound of 0 can refuse
// anything.
constexpr int kMaxSeed = 2147483647;
constexpr int kMaxReasoningBudget = 1048576;
constexpr int kMaxBudgetMessage = 500;
constexpr int kMaxCtxCheckpoints = 1024;
constexpr int kMaxExtraArgs = 64;
constexpr int kMaxExtraArgLength = 2048;
// Linux's PATH_MAX is 4096 and counts the terminating NUL.
constexpr int kMaxPathLength = 4095;
// The host's slot plan: slot 0 for its own chat and the local API, 1 to 5 for paired devices.
constexpr int kServingSlots = 6;

// Both ends are inclusive and an unset value passes, so callers need no check of their own before
// the call.
template <typename T>
bool within(const std::optional<T>& value, T low, T high) {
    return !value || (*value >= low && *value <= high);
}

// As `within`, but NaN and the infinities are refused too.
bool finiteWithin(const std::optional<double>& value, double low, double high) {
    return !value || (std::isfinite(*value) && *value >= low && *value <= high);
}

// Refuses control characters such as newline, tab and NUL; an argument reaches the child as a C
// string, which a NUL would cut short. Empty text passes.
bool plainText(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() < 32) return false;
    }
    return true;
}

// Blanks are fine, since each argument is passed on as a list item of its own and no shell splits
// it. A comma is refused.
bool plainPath(const QString& path) {
    return !path.isEmpty() && path.size() <= kMaxPathLength && plainText(path) && !path.contains(u',');
}

// A letter and up to 31 more characters, so 32 at most. "Vulkan0" and "none" pass, a list such as
// "CUDA0,CUDA1" does not.
const QRegularExpression& devicePattern() {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z][A-Za-z0-9_]{0,31}")));
    return pattern;
}

// The name becomes the front part of an `--override-kv` entry, so the dot, equals sign and colon
// that structure such an entry must not occur in it.
const QRegularExpression& architecturePattern() {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9_]{1,64}")));
    return pattern;
}

// The options the application sets itself, or that would let an extra argument reach outside the
// engine's loopback sandbox (listen elsewhere, fetch models, write files).
const QRegularExpression& blockedOptionPattern() {
    // The pattern has to match the whole option name, so "-c" is blocked while "-cmoe" is not. A
    // ".*" at the end blocks a family, as "--log-.*" does. A new option that the application sets
    // itself belongs here too.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(
        "--host|--port|--reuse-port|--api-key(?:-file)?|--ssl-(?:key|cert)-file|--api-prefix|--path|-m|--model|"
        "-a|--alias|-mm|--mmproj|-np|--parallel|-c|--ctx-size|--embeddings?|"
        "--models-(?:dir|preset|max|autoload|memory-margin)|--no-models-autoload|-hf[a-z]*|--hf-.*|-mu|"
        "--model-url|-mmu|--mmproj-url|-dr|--docker-repo|--rpc|--connect.*|--spec-draft-hf.*|--offline|"
        "--media-allow-private-urls|--webui.*|--no-webui|--ui-.*|--tools|--allow-unauthenticated-tools|"
        "--slot-save-path|--media-path|--log-file|--log-disable|--log-.*|-v|--verbose|--verbosity|-lv")));
    return pattern;
}

// Tells a value such as "-1" from an option such as "-t".
bool isNegativeNumber(const QString& token) {
    return token.size() >= 2 && token[0] == u'-' && token[1].isDigit();
}

QString number(int value) {
    return QString::number(value);
}

}  // namespace

// Gives the same text in every locale, always with a dot: 0.7 becomes "0.7", 10000 becomes
// "10000.0" and 1e-7 becomes "1e-07".
QString formatEngineReal(double value) {
    // Shortest round trip; plain notation where it stays readable, as the engine reads both.
    std::array<char, 64> buffer{};
    const double magnitude = std::fabs(value);
    const auto format = (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) ? std::chars_format::fixed
                                                                                    : std::chars_format::scientific;
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, format);
    if (error != std::errc()) return QString::number(value, 'g', 17);
    QString text = QString::fromLatin1(buffer.data(), end - buffer.data());
    // Whole numbers come out of `to_chars` without a fraction; the suffix keeps them recognisable
    // as reals.
    if (format == std::chars_format::fixed && !text.contains(u'.')) text += QStringLiteral(".0");
    return text;
}

bool RuntimeTuning::valid() const {
    if (!within(threads, 1, kMaxThreads) || !within(batchThreads, 1, kMaxThreads)) return false;
    if (device && !devicePattern().match(*device).hasMatch()) return false;
    if (!within(gpuLayers, -1, kMaxLayers)) return false;
    if (!within(batchSize, kMinBatch, kMaxBatch) || !within(ubatchSize, kMinBatch, kMaxBatch)) return false;
    // Compared only when both are set; 256 with a `ubatchSize` of 512 is refused.
    if (batchSize && ubatchSize && *batchSize < *ubatchSize) return false;
    if (!within(cpuMoeLayers, -1, kMaxLayers)) return false;
    // The override key starts with the architecture, so a count without a usable name could not be
    // written.
    if (expertsUsed) {
        if (!within(expertsUsed, 1, kMaxExperts)) return false;
        if (!architecture || !architecturePattern().match(*architecture).hasMatch()) return false;
    }
    if (!within(moeCacheMib, 0, kMaxMoeCacheMib)) return false;
    for (const auto& rope : {ropeFreqBase, ropeFreqScale}) {
        if (rope && !(std::isfinite(*rope) && *rope > 0)) return false;
    }
    // `serverArguments` writes this path after `-md`, which needs a value.
    if (speculative == SpeculativeMode::Draft && !draftModelPath) return false;
    if (!within(draftTokens, 1, kMaxDraftTokens)) return false;
    if (shards.size() > kMaxShards) return false;
    for (const QString& shard : shards) {
        if (!plainPath(shard)) return false;
    }
    if (!finiteWithin(temperature, 0, 5) || !within(topK, 0, kMaxTopK)) return false;
    if (!finiteWithin(topP, 0, 1) || !finiteWithin(minP, 0, 1)) return false;
    if (!finiteWithin(repeatPenalty, 0, 5) || !finiteWithin(presencePenalty, -2, 2)) return false;
    if (!within(seed, 0, kMaxSeed) || !within(reasoningBudget, 0, kMaxReasoningBudget)) return false;
    if (reasoningBudgetMessage &&
        (reasoningBudgetMessage->size() > kMaxBudgetMessage || !plainText(*reasoningBudgetMessage))) {
        return false;
    }
    if (!within(ctxCheckpoints, 0, kMaxCtxCheckpoints)) return false;
    if (chatTemplateFile && !plainPath(*chatTemplateFile)) return false;
    // Only number, length and control characters are judged here. Reserved options are not looked
    // for, so the list must have been through `sanitizeExtraArgs` before.
    if (extraArgs.size() > kMaxExtraArgs) return false;
    for (const QString& arg : extraArgs) {
        if (arg.size() > kMaxExtraArgLength || !plainText(arg)) return false;
    }
    return true;
}

QStringList RuntimeTuning::serverArguments(int contextSize) const {
    const QString context = number(contextSize);
    QStringList args{QStringLiteral("-c"), context};
    // An embedding input has to fit into one physical batch, so both batch sizes follow the
    // context: 2048 gives `-np 1 -b 2048 -ub 2048`.
    if (embeddings) {
        args << QStringLiteral("--embeddings") << QStringLiteral("-np") << QStringLiteral("1") << QStringLiteral("-b")
             << context << QStringLiteral("-ub") << context;
    } else {
        // The unified cache (`-kvu`) lets the six slots draw on one context instead of each
        // getting a fixed sixth. `--cache-ram 0` turns off the engine's extra prompt cache in
        // memory.
        args << QStringLiteral("-np") << number(kServingSlots) << QStringLiteral("-kvu")
             << QStringLiteral("--cache-ram") << QStringLiteral("0");
    }
    if (device) args << QStringLiteral("-dev") << *device;
    // "none" outranks `gpuLayers`: with 99 layers asked for, `-ngl 0` is still written. An unset
    // device compares unequal and falls through.
    if (device == QStringLiteral("none")) {
        args << QStringLiteral("-ngl") << QStringLiteral("0");
    } else if (gpuLayers) {
        args << QStringLiteral("-ngl") << (*gpuLayers == -1 ? QStringLiteral("all") : number(*gpuLayers));
    }
    if (threads) args << QStringLiteral("-t") << number(*threads);
    // Batch threads follow `threads` when unset: 4 threads give `-t 4 -tb 4`. With both unset
    // neither option is written.
    if (const auto tb = batchThreads ? batchThreads : threads) args << QStringLiteral("-tb") << number(*tb);
    // In embeddings mode both sizes were written above from the context and must not be
    // overridden.
    if (!embeddings) {
        if (batchSize) args << QStringLiteral("-b") << number(*batchSize);
        if (ubatchSize) args << QStringLiteral("-ub") << number(*ubatchSize);
    }
    // A quantized cache needs flash attention, whatever the mode says.
    const bool quantizedCache = kvCacheType != KvCacheType::F16 || (vCacheType && *vCacheType != KvCacheType::F16);
    if (quantizedCache) {
        args << QStringLiteral("-fa") << QStringLiteral("on");
    } else if (flashAttention != FlashAttentionMode::Auto) {
        args << QStringLiteral("-fa") << enumName(flashAttention);
    }
    if (kvCacheType != KvCacheType::F16) args << QStringLiteral("-ctk") << enumName(kvCacheType);
    // Unset, the value cache follows the key cache, so one setting quantizes both. An explicit F16
    // writes no `-ctv`, even beside a quantized key cache.
    if (vCacheType) {
        if (*vCacheType != KvCacheType::F16) args << QStringLiteral("-ctv") << enumName(*vCacheType);
    } else if (kvCacheType != KvCacheType::F16) {
        args << QStringLiteral("-ctv") << enumName(kvCacheType);
    }
    if (loadMode != LoadMode::Auto) args << QStringLiteral("-lm") << loadModeEngineWord(loadMode);
    if (!fitMemory) args << QStringLiteral("-fit") << QStringLiteral("off");
    if (!kvOffload) args << QStringLiteral("-nkvo");
    // -1 puts the experts of all layers on the CPU, a positive number those of that many layers; 0
    // writes nothing, like unset.
    if (cpuMoeLayers == -1) {
        args << QStringLiteral("-cmoe");
    } else if (cpuMoeLayers && *cpuMoeLayers > 0) {
        args << QStringLiteral("-ncmoe") << number(*cpuMoeLayers);
    }
    if (moeCacheMib && *moeCacheMib > 0) args << QStringLiteral("--moe-cache-mib") << number(*moeCacheMib);
    if (expertsUsed) {
        // For "llama" and 2 experts this gives `llama.expert_used_count=int:2`.
        args << QStringLiteral("--override-kv")
             << architecture.value_or(QString()) + QStringLiteral(".expert_used_count=int:") + number(*expertsUsed);
    }
    if (ropeFreqBase) args << QStringLiteral("--rope-freq-base") << formatEngineReal(*ropeFreqBase);
    if (ropeFreqScale) args << QStringLiteral("--rope-freq-scale") << formatEngineReal(*ropeFreqScale);
    if (speculative == SpeculativeMode::Mtp) {
        args << QStringLiteral("--spec-type") << QStringLiteral("draft-mtp");
    } else if (speculative == SpeculativeMode::Draft) {
        args << QStringLiteral("-md") << draftModelPath.value_or(QString());
    }
    // A draft length means nothing without a draft, so it is dropped when neither mode is on.
    if ((speculative == SpeculativeMode::Mtp || speculative == SpeculativeMode::Draft) && draftTokens) {
        args << QStringLiteral("--spec-draft-n-max") << number(*draftTokens);
    }
    if (lazyMode != LazyMode::Auto) args << QStringLiteral("-lzm") << enumName(lazyMode);
    for (const QString& shard : shards) args << QStringLiteral("--shard") << shard;
    // Sampling, reasoning and chat templates concern generated text, which an embeddings instance
    // does not produce.
    if (!embeddings) {
        if (temperature) args << QStringLiteral("--temp") << formatEngineReal(*temperature);
        if (topK) args << QStringLiteral("--top-k") << number(*topK);
        if (topP) args << QStringLiteral("--top-p") << formatEngineReal(*topP);
        if (minP) args << QStringLiteral("--min-p") << formatEngineReal(*minP);
        if (repeatPenalty) args << QStringLiteral("--repeat-penalty") << formatEngineReal(*repeatPenalty);
        if (presencePenalty) args << QStringLiteral("--presence-penalty") << formatEngineReal(*presencePenalty);
        if (seed) args << QStringLiteral("-s") << number(*seed);
        if (reasoning != ReasoningMode::Auto) args << QStringLiteral("--reasoning") << enumName(reasoning);
        if (reasoningBudget) args << QStringLiteral("--reasoning-budget") << number(*reasoningBudget);
        // A budget of 0 is still written above, but leaves nothing to be cut off with a message.
        if (reasoningBudget && *reasoningBudget > 0 && reasoningBudgetMessage && !reasoningBudgetMessage->isEmpty()) {
            args << QStringLiteral("--reasoning-budget-message") << *reasoningBudgetMessage;
        }
        if (ctxCheckpoints) args << QStringLiteral("--ctx-checkpoints") << number(*ctxCheckpoints);
        if (chatTemplateFile) args << QStringLiteral("--chat-template-file") << *chatTemplateFile;
    }
    // Last, behind the options they may repeat, such as `--temp`.
    args << extraArgs;
    return args;
}

// Splits text much as a shell does, with single and double quotes but no backslash escapes. Quoted
// and bare parts that touch form one token: `a"b c"d` gives `ab cd`. A quote left open runs to the
// end of the text.
QStringList parseExtraArgs(const QString& text) {
    QStringList tokens;
    QString buffer;
    bool inToken = false;
    char32_t quote = 0;
    const auto ucs4 = text.toUcs4();  // surrogate pairs become one code point
    for (const char32_t c : ucs4) {
        if (quote != 0) {
            // Only the same kind of quote closes, so the apostrophe in `"it's"` is kept as text.
            if (c == quote) {
                quote = 0;
            } else {
                buffer.append(QString::fromUcs4(&c, 1));
            }
            continue;
        }
        if (c == U'"' || c == U'\'') {
            quote = c;
            // Set already at the opening quote, so `""` gives an empty token instead of vanishing.
            inToken = true;
        } else if (QChar::isSpace(c)) {
            // Without this check a run of blanks would add empty tokens.
            if (inToken) tokens << buffer;
            buffer.clear();
            inToken = false;
        } else {
            buffer.append(QString::fromUcs4(&c, 1));
            inToken = true;
        }
    }
    if (inToken) tokens << buffer;
    return tokens;
}

// Sorts tokens into those to pass on and the names of refused options, which are reported without
// their values. Tokens without a dash are kept unless the option before them took them along.
SanitizedExtraArgs sanitizeExtraArgs(const QStringList& tokens) {
    SanitizedExtraArgs result;
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        const QString& token = tokens[i];
        if (!token.startsWith(u'-')) {
            result.kept << token;
            continue;
        }
        // Splits off an attached value, so `--port=80` is judged as `--port`.
        const qsizetype equals = token.indexOf(u'=');
        const QString name = equals < 0 ? token : token.left(equals);
        if (!blockedOptionPattern().match(name).hasMatch()) {
            result.kept << token;
            continue;
        }
        result.blocked << name;
        // An attached value left with its token, and the last token has none after it. Otherwise
        // the next token is looked at: `--port 80 -t 4` keeps `-t 4`, while in `--port -t 4` the
        // `-t` is an option and stays.
        if (equals >= 0 || i + 1 >= tokens.size()) continue;
        const QString& next = tokens[i + 1];
        if (!next.startsWith(u'-') || isNegativeNumber(next)) ++i;  // its separate value goes too
    }
    return result;
}

}  // namespace vorblen
