// The resolved options of one inference server start (device, threads, batches, cache, memory,
// experts, speculation, sampling defaults, chat template, the user's extra arguments) and their
// command-line form. A tuning is a plain value; `valid` is what the server process checks before
// every start, `serverArguments` trusts it. No I/O; any thread.
#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>
#include <optional>

#include "app/models/engine_options.h"

namespace vorblen {

struct RuntimeTuning {
    std::optional<KvCacheType> vCacheType;  // none: the same as kvCacheType
    LazyMode lazyMode = LazyMode::Auto;
    QStringList shards;  // further model files
    std::optional<double> temperature;
    std::optional<int> topK;
    std::optional<double> topP;
    std::optional<double> minP;
    std::optional<double> repeatPenalty;
    std::optional<double> presencePenalty;
    std::optional<int> seed;
    ReasoningMode reasoning = ReasoningMode::Auto;
    std::optional<int> reasoningBudget;
    std::optional<QString> reasoningBudgetMessage;  // inserted when the budget runs out
    std::optional<int> ctxCheckpoints;              // per slot
    std::optional<QString> chatTemplateFile;
    QStringList extraArgs;                // already filtered by sanitizeExtraArgs
    std::optional<QString> systemPrompt;  // handed to the session, never to the command line
    bool embeddings = false;              // this is the embeddings instance
    std::optional<int> threads;
    std::optional<int> batchThreads;  // none: the same as threads
    FlashAttentionMode flashAttention = FlashAttentionMode::Auto;
    KvCacheType kvCacheType = KvCacheType::F16;
    std::optional<QString> device;  // engine device id ("Vulkan0") or "none" for the processor only
    std::optional<int> gpuLayers;   // -1: all
    std::optional<int> batchSize;
    std::optional<int> ubatchSize;
    LoadMode loadMode = LoadMode::Auto;
    bool fitMemory = true;            // let the engine fit the model into device memory
    bool kvOffload = true;            // keep the key-value cache on the device
    std::optional<int> cpuMoeLayers;  // expert layers kept on the processor; -1: all
    std::optional<int> expertsUsed;
    std::optional<int> moeCacheMib;
    std::optional<QString> architecture;  // key prefix of the expert-count override
    std::optional<double> ropeFreqBase;
    std::optional<double> ropeFreqScale;
    SpeculativeMode speculative = SpeculativeMode::Off;  // Auto is resolved before a tuning is built
    std::optional<QString> draftModelPath;
    std::optional<int> draftTokens;

    bool valid() const;
    // The options after the fixed part of the command line, for a context of contextSize tokens.
    QStringList serverArguments(int contextSize) const;

    bool operator==(const RuntimeTuning&) const = default;
};

// Splits the user's extra-arguments text into tokens: blanks separate, single or double quotes
// group (no escapes; an unclosed quote runs to the end).
QStringList parseExtraArgs(const QString& text);

struct SanitizedExtraArgs {
    QStringList kept;
    QStringList blocked;  // option names dropped, in order, repeats kept
};

// Drops the options the application sets itself or does not allow, with their values.
SanitizedExtraArgs sanitizeExtraArgs(const QStringList& tokens);

// A real in its shortest round-trip decimal form, always with a fractional part ("1.0", "0.05").
QString formatEngineReal(double value);

}  // namespace vorblen
