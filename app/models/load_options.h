// The user's choices for how the inference server loads and runs one model, and the generation
// defaults for requests that set none. An immutable value stored in the model's record under
// "load" with only the values that differ from the defaults. Reading never fails: each key is
// checked on its own and a bad one falls back to its default without touching the others.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "app/core/field_change.h"
#include "app/core/json_value.h"
#include "app/models/engine_options.h"

namespace vorblen {

struct LoadOptions {
    std::optional<int> contextSize;   // "ctx" 2048..262,144
    std::optional<QString> device;    // "device": engine device name, "none" for the processor
    std::optional<int> gpuLayers;     // "ngl" -1 (all)..4096
    std::optional<int> threads;       // "threads" 1..128
    std::optional<int> batchThreads;  // "threads_batch" 1..128
    std::optional<int> batchSize;     // "batch" 32..65,536
    std::optional<int> ubatchSize;    // "ubatch" 32..65,536
    FlashAttentionMode flashAttention = FlashAttentionMode::Auto;
    KvCacheType kvCacheType = KvCacheType::F16;
    LoadMode loadMode = LoadMode::Auto;
    bool fitMemory = true;
    bool kvOffload = true;
    std::optional<int> cpuMoeLayers;      // "cpu_moe" -1 (all)..4096
    std::optional<int> expertsUsed;       // "experts_used" 1..4096
    std::optional<int> moeCacheMib;       // "moe_cache_mib" 0..1,048,576
    std::optional<double> ropeFreqBase;   // "rope_base" > 0
    std::optional<double> ropeFreqScale;  // "rope_scale" > 0
    SpeculativeMode speculative = SpeculativeMode::Auto;
    std::optional<QString> draftModelId;    // "draft": library id of the draft model
    std::optional<int> draftTokens;         // "draft_n" 1..64
    std::optional<QString> engine;          // "engine": backend of an installed engine build
    std::optional<KvCacheType> vCacheType;  // "kv_v"; none: as kvCacheType
    LazyMode lazyMode = LazyMode::Auto;
    QStringList shards;                     // at most 8 further GGUF shard paths
    std::optional<QString> systemPrompt;    // "system"
    std::optional<double> temperature;      // "temp" 0..5
    std::optional<int> topK;                // "top_k" 0..100,000
    std::optional<double> topP;             // "top_p" 0..1
    std::optional<double> minP;             // "min_p" 0..1
    std::optional<double> repeatPenalty;    // "repeat_penalty" 0..5
    std::optional<double> presencePenalty;  // "presence_penalty" -2..2
    std::optional<int> seed;                // "seed" 0..2,147,483,647
    ReasoningMode reasoning = ReasoningMode::Auto;
    std::optional<int> reasoningBudget;  // "reasoning_budget" 0..1,048,576; 0: no reasoning
    std::optional<QString> reasoningBudgetMessage;
    std::optional<int> ctxCheckpoints;  // "ctx_checkpoints" 0..1024
    std::optional<QString> chatTemplateFile;
    QString extraArgs;  // held as typed; written only when not blank

    static LoadOptions fromJson(const Json& value);
    Json toJson() const;
    bool isDefault() const { return toJson().empty(); }

    // One argument per field; not given keeps the field, and the fields that may be absent take
    // a value or std::nullopt.
    struct Changes {
        Change<int> contextSize{};
        Change<QString> device{};
        Change<int> gpuLayers{};
        Change<int> threads{};
        Change<int> batchThreads{};
        Change<int> batchSize{};
        Change<int> ubatchSize{};
        std::optional<FlashAttentionMode> flashAttention{};
        std::optional<KvCacheType> kvCacheType{};
        std::optional<LoadMode> loadMode{};
        std::optional<bool> fitMemory{};
        std::optional<bool> kvOffload{};
        Change<int> cpuMoeLayers{};
        Change<int> expertsUsed{};
        Change<int> moeCacheMib{};
        Change<double> ropeFreqBase{};
        Change<double> ropeFreqScale{};
        std::optional<SpeculativeMode> speculative{};
        Change<QString> draftModelId{};
        Change<int> draftTokens{};
        Change<QString> engine{};
        Change<KvCacheType> vCacheType{};
        std::optional<LazyMode> lazyMode{};
        std::optional<QStringList> shards{};
        Change<QString> systemPrompt{};
        Change<double> temperature{};
        Change<int> topK{};
        Change<double> topP{};
        Change<double> minP{};
        Change<double> repeatPenalty{};
        Change<double> presencePenalty{};
        Change<int> seed{};
        std::optional<ReasoningMode> reasoning{};
        Change<int> reasoningBudget{};
        Change<QString> reasoningBudgetMessage{};
        Change<int> ctxCheckpoints{};
        Change<QString> chatTemplateFile{};
        std::optional<QString> extraArgs{};
    };
    LoadOptions copyWith(const Changes& changes) const;

    bool operator==(const LoadOptions&) const = default;
};

}  // namespace vorblen
