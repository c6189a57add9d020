/*
 * Table-driven checks of the tuning value and of the extra-arguments functions: validation,
 * command-line form, real formatting, enumeration names, tokenizing and filtering. A tuning row
 * holds a function that changes a default RuntimeTuning, so an expected result shows what that one
 * change does. The command-line rows are compared as whole text, which fixes the order of the
 * options as well as their presence. No state is shared between rows or tests, so rows can be
 * added or moved freely.
 */
#include "app/engine/runtime_tuning.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace vorblen {
namespace {

// Token borders are lost here: {"a b"} and {"a", "b"} both give "a b". It therefore suits only
// expectations whose tokens hold no blank.
QString joined(const QStringList& list) {
    return list.join(u' ');
}

// Splits at blanks only and knows no quotes. Skipping empty parts makes "" an empty list instead
// of a list with one empty token.
QStringList words(const char* text) {
    return QString::fromUtf8(text).split(u' ', Qt::SkipEmptyParts);
}

// Several limits are tested as a pair, the last accepted and the first refused value: a device id
// of 32 and 33 characters, 8 and 9 shards, a budget message of 500 and 501, 64 and 65 extra
// tokens. When such a limit changes, both rows must move with it.
TEST(RuntimeTuning, ValidChecksEveryLimit) {
    struct Case {
        const char* name;
        std::function<void(RuntimeTuning&)> change;
        bool valid;
    };
    // Static, so the lambdas below can use it without a capture. Comparisons with NaN are false,
    // so a check of the form "below the minimum or above the maximum" would accept it; the
    // temperature row demands that it is refused.
    static constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // Infinity passes a plain "greater than 0" check, so the rope scale row needs an upper bound
    // or a test for finite values.
    static constexpr double inf = std::numeric_limits<double>::infinity();
    // Some rules join two fields: ubatchSize may not exceed batchSize when both are set,
    // expertsUsed needs a lower-case architecture, and Draft needs a model path. An architecture
    // without expertsUsed is not looked at, so even "A B" is accepted. The device row with a final
    // newline catches a pattern that ends in $, which in Qt's regular expressions also matches
    // just before a last newline.
    const Case cases[] = {
        {"defaults", [](RuntimeTuning&) {}, true},
        {"threads 1", [](RuntimeTuning& t) { t.threads = 1; }, true},
        {"threads 128", [](RuntimeTuning& t) { t.threads = 128; }, true},
        {"threads 0", [](RuntimeTuning& t) { t.threads = 0; }, false},
        {"batch threads 129", [](RuntimeTuning& t) { t.batchThreads = 129; }, false},
        {"device Vulkan0", [](RuntimeTuning& t) { t.device = QStringLiteral("Vulkan0"); }, true},
        {"device none", [](RuntimeTuning& t) { t.device = QStringLiteral("none"); }, true},
        {"device of 32", [](RuntimeTuning& t) { t.device = QStringLiteral("A").repeated(32); }, true},
        {"device of 33", [](RuntimeTuning& t) { t.device = QStringLiteral("A").repeated(33); }, false},
        {"device starting with a digit", [](RuntimeTuning& t) { t.device = QStringLiteral("0gpu"); }, false},
        {"device with a newline at the end", [](RuntimeTuning& t) { t.device = QStringLiteral("CUDA0\n"); }, false},
        {"device empty", [](RuntimeTuning& t) { t.device = QString(); }, false},
        {"gpu layers -1", [](RuntimeTuning& t) { t.gpuLayers = -1; }, true},
        {"gpu layers -2", [](RuntimeTuning& t) { t.gpuLayers = -2; }, false},
        {"gpu layers 4097", [](RuntimeTuning& t) { t.gpuLayers = 4097; }, false},
        {"batch 31", [](RuntimeTuning& t) { t.batchSize = 31; }, false},
        {"ubatch 65537", [](RuntimeTuning& t) { t.ubatchSize = 65537; }, false},
        {"batch 512 ubatch 1024", [](RuntimeTuning& t) { t.batchSize = 512, t.ubatchSize = 1024; }, false},
        {"batch 1024 ubatch 512", [](RuntimeTuning& t) { t.batchSize = 1024, t.ubatchSize = 512; }, true},
        {"cpu moe -1", [](RuntimeTuning& t) { t.cpuMoeLayers = -1; }, true},
        {"cpu moe -2", [](RuntimeTuning& t) { t.cpuMoeLayers = -2; }, false},
        {"experts without architecture", [](RuntimeTuning& t) { t.expertsUsed = 4; }, false},
        {"experts with architecture",
         [](RuntimeTuning& t) { t.expertsUsed = 4, t.architecture = QStringLiteral("qwen3moe"); }, true},
        {"experts with upper-case architecture",
         [](RuntimeTuning& t) { t.expertsUsed = 4, t.architecture = QStringLiteral("Qwen3"); }, false},
        {"experts 0", [](RuntimeTuning& t) { t.expertsUsed = 0, t.architecture = QStringLiteral("llama"); }, false},
        {"architecture alone is not checked", [](RuntimeTuning& t) { t.architecture = QStringLiteral("A B"); }, true},
        {"moe cache 1048577", [](RuntimeTuning& t) { t.moeCacheMib = 1048577; }, false},
        {"rope base 0", [](RuntimeTuning& t) { t.ropeFreqBase = 0.0; }, false},
        {"rope scale infinite", [](RuntimeTuning& t) { t.ropeFreqScale = inf; }, false},
        {"rope scale 0.25", [](RuntimeTuning& t) { t.ropeFreqScale = 0.25; }, true},
        {"draft without a model", [](RuntimeTuning& t) { t.speculative = SpeculativeMode::Draft; }, false},
        {"draft with a model",
         [](RuntimeTuning& t) { t.speculative = SpeculativeMode::Draft, t.draftModelPath = QStringLiteral("d.gguf"); },
         true},
        {"draft tokens 65", [](RuntimeTuning& t) { t.draftTokens = 65; }, false},
        {"8 shards", [](RuntimeTuning& t) { t.shards = QStringList(8, QStringLiteral("s.gguf")); }, true},
        {"9 shards", [](RuntimeTuning& t) { t.shards = QStringList(9, QStringLiteral("s.gguf")); }, false},
        {"shard with a comma", [](RuntimeTuning& t) { t.shards = {QStringLiteral("a,b.gguf")}; }, false},
        {"empty shard", [](RuntimeTuning& t) { t.shards = {QString()}; }, false},
        {"shard of 4096", [](RuntimeTuning& t) { t.shards = {QStringLiteral("a").repeated(4096)}; }, false},
        {"temperature 5", [](RuntimeTuning& t) { t.temperature = 5.0; }, true},
        {"temperature NaN", [](RuntimeTuning& t) { t.temperature = nan; }, false},
        {"top k 100001", [](RuntimeTuning& t) { t.topK = 100001; }, false},
        {"top p 1.01", [](RuntimeTuning& t) { t.topP = 1.01; }, false},
        {"min p -0.1", [](RuntimeTuning& t) { t.minP = -0.1; }, false},
        {"repeat penalty 5.5", [](RuntimeTuning& t) { t.repeatPenalty = 5.5; }, false},
        {"presence penalty -2", [](RuntimeTuning& t) { t.presencePenalty = -2.0; }, true},
        {"presence penalty 2.1", [](RuntimeTuning& t) { t.presencePenalty = 2.1; }, false},
        {"seed -1", [](RuntimeTuning& t) { t.seed = -1; }, false},
        {"seed 2147483647", [](RuntimeTuning& t) { t.seed = 2147483647; }, true},
        {"reasoning budget 1048577", [](RuntimeTuning& t) { t.reasoningBudget = 1048577; }, false},
        {"budget message of 500",
         [](RuntimeTuning& t) { t.reasoningBudgetMessage = QStringLiteral("x").repeated(500); }, true},
        {"budget message of 501",
         [](RuntimeTuning& t) { t.reasoningBudgetMessage = QStringLiteral("x").repeated(501); }, false},
        {"budget message with a tab", [](RuntimeTuning& t) { t.reasoningBudgetMessage = QStringLiteral("a\tb"); },
         false},
        {"ctx checkpoints 1025", [](RuntimeTuning& t) { t.ctxCheckpoints = 1025; }, false},
        {"template path with a newline",
         [](RuntimeTuning& t) { t.chatTemplateFile = QStringLiteral("/tmp/t\n.jinja"); }, false},
        {"64 extra tokens", [](RuntimeTuning& t) { t.extraArgs = QStringList(64, QStringLiteral("-x")); }, true},
        {"65 extra tokens", [](RuntimeTuning& t) { t.extraArgs = QStringList(65, QStringLiteral("-x")); }, false},
        {"extra token of 2048", [](RuntimeTuning& t) { t.extraArgs = {QStringLiteral("x").repeated(2048)}; }, true},
        {"extra token of 2049", [](RuntimeTuning& t) { t.extraArgs = {QStringLiteral("x").repeated(2049)}; }, false},
        {"extra token with a control character", [](RuntimeTuning& t) { t.extraArgs = {QStringLiteral("a\x01")}; },
         false},
    };
    for (const auto& c : cases) {
        // The expectation below sits on one source line for all rows, so the trace is what tells
        // which row failed.
        SCOPED_TRACE(c.name);
        // A fresh tuning for each row keeps one row's change out of the next.
        RuntimeTuning tuning;
        c.change(tuning);
        EXPECT_EQ(tuning.valid(), c.valid);
    }
}

// Expected texts start with the context and the slot options, then list only what differs from the
// defaults. An option the engine should choose itself is left out instead of being written with a
// default value.
TEST(RuntimeTuning, ServerArgumentsFollowTheTuning) {
    struct Case {
        const char* name;
        std::function<void(RuntimeTuning&)> change;
        int context;
        const char* arguments;
    };
    // Cache types interact with flash attention: a quantized key or value cache turns it on even
    // where the tuning says Off, and F16 writes no option. With Q4_0 keys and F16 values only
    // "-ctk q4_0" appears. Device "none" overrides the layer count, so 20 layers become "-ngl 0".
    // A batch thread count set alone gives "-tb 8" without "-t".
    const Case cases[] = {
        {"defaults", [](RuntimeTuning&) {}, 4096, "-c 4096 -np 6 -kvu --cache-ram 0"},
        {"quantized key cache on a device",
         [](RuntimeTuning& t) {
             // Unset fields follow set ones here: 4 threads also give "-tb 4", and the Q8_0 key
             // type is written for the values too. Layers of -1 become the word "all", and flash
             // attention goes from Auto to "on" because the cache is quantized.
             t.device = QStringLiteral("Vulkan0"), t.gpuLayers = -1, t.threads = 4, t.kvCacheType = KvCacheType::Q8_0;
         },
         8192, "-c 8192 -np 6 -kvu --cache-ram 0 -dev Vulkan0 -ngl all -t 4 -tb 4 -fa on -ctk q8_0 -ctv q8_0"},
        {"processor only ignores the layers",
         [](RuntimeTuning& t) { t.device = QStringLiteral("none"), t.gpuLayers = 20; }, 2048,
         "-c 2048 -np 6 -kvu --cache-ram 0 -dev none -ngl 0"},
        {"quantized value cache only",
         [](RuntimeTuning& t) { t.vCacheType = KvCacheType::Q4_0, t.flashAttention = FlashAttentionMode::Off; }, 2048,
         "-c 2048 -np 6 -kvu --cache-ram 0 -fa on -ctv q4_0"},
        {"f16 value cache under a quantized key cache",
         [](RuntimeTuning& t) { t.kvCacheType = KvCacheType::Q4_0, t.vCacheType = KvCacheType::F16; }, 2048,
         "-c 2048 -np 6 -kvu --cache-ram 0 -fa on -ctk q4_0"},
        {"flash attention off", [](RuntimeTuning& t) { t.flashAttention = FlashAttentionMode::Off; }, 2048,
         "-c 2048 -np 6 -kvu --cache-ram 0 -fa off"},
        {"batch threads apart", [](RuntimeTuning& t) { t.batchThreads = 8, t.gpuLayers = 12; }, 2048,
         "-c 2048 -np 6 -kvu --cache-ram 0 -ngl 12 -tb 8"},
        {"embeddings drop batches and sampling",
         [](RuntimeTuning& t) {
             // An embeddings instance has one slot and takes neither batch size from the tuning:
             // 1024 and 512 are replaced by 2048 for both, which in this row equals the context.
             // The sampling values set here must leave no trace.
             t.embeddings = true, t.batchSize = 1024, t.ubatchSize = 512, t.temperature = 0.7, t.topK = 40, t.seed = 3;
             // Chat options are dropped for embeddings as well, so neither "--reasoning" nor the
             // template file may show up.
             t.reasoning = ReasoningMode::Off, t.chatTemplateFile = QStringLiteral("t.jinja");
         },
         2048, "-c 2048 --embeddings -np 1 -b 2048 -ub 2048"},
        {"memory and experts",
         [](RuntimeTuning& t) {
             // Expert layers have three forms: -1 gives "-cmoe" without a number, 3 gives "-ncmoe
             // 3", and 0 gives nothing, as the later rows show. The two switches set to false are
             // on by default and are written only when turned off.
             t.loadMode = LoadMode::MmapMlock, t.fitMemory = false, t.kvOffload = false, t.cpuMoeLayers = -1;
             // The expert count has no option of its own: it becomes a model key override,
             // "qwen3moe" + ".expert_used_count=int:" + 4. A cache size of 0 writes no option, as
             // the next row shows.
             t.moeCacheMib = 2048, t.expertsUsed = 4, t.architecture = QStringLiteral("qwen3moe");
         },
         2048,
         "-c 2048 -np 6 -kvu --cache-ram 0 -lm mmap+mlock -fit off -nkvo -cmoe --moe-cache-mib 2048 "
         "--override-kv qwen3moe.expert_used_count=int:4"},
        {"some expert layers, no cache", [](RuntimeTuning& t) { t.cpuMoeLayers = 3, t.moeCacheMib = 0; }, 2048,
         "-c 2048 -np 6 -kvu --cache-ram 0 -ncmoe 3"},
        {"no expert layers", [](RuntimeTuning& t) { t.cpuMoeLayers = 0; }, 2048, "-c 2048 -np 6 -kvu --cache-ram 0"},
        {"rope, mtp, lazy, shards",
         [](RuntimeTuning& t) {
             // The rope base must come out as "1000000.0", not in exponent form. Mtp writes a
             // speculation type and needs no draft model, whereas Draft is expressed by "-md" with
             // the path alone.
             t.ropeFreqBase = 1000000.0, t.ropeFreqScale = 0.25, t.speculative = SpeculativeMode::Mtp;
             // The token count is written because speculation is on; with the default Off the same
             // value is ignored, as a later row shows.
             t.draftTokens = 3, t.lazyMode = LazyMode::Off;
             // Each shard gets its own "--shard" option, in list order.
             t.shards = {QStringLiteral("m-00002.gguf"), QStringLiteral("m-00003.gguf")};
         },
         2048,
         "-c 2048 -np 6 -kvu --cache-ram 0 --rope-freq-base 1000000.0 --rope-freq-scale 0.25 --spec-type draft-mtp "
         "--spec-draft-n-max 3 -lzm off --shard m-00002.gguf --shard m-00003.gguf"},
        {"draft model",
         [](RuntimeTuning& t) { t.speculative = SpeculativeMode::Draft, t.draftModelPath = QStringLiteral("d.gguf"); },
         2048, "-c 2048 -np 6 -kvu --cache-ram 0 -md d.gguf"},
        {"draft tokens without speculation", [](RuntimeTuning& t) { t.draftTokens = 3; }, 2048,
         "-c 2048 -np 6 -kvu --cache-ram 0"},
        {"sampling and chat, then extras",
         [](RuntimeTuning& t) {
             // A whole number such as 1.0 keeps its fraction on the command line, as
             // formatEngineReal promises.
             t.temperature = 1.0, t.topK = 40, t.topP = 0.95, t.minP = 0.05, t.repeatPenalty = 1.1;
             t.presencePenalty = -0.5, t.seed = 42, t.reasoning = ReasoningMode::On, t.reasoningBudget = 256;
             // The message goes along only with a budget above 0; the last row sets a budget of 0
             // and expects "--reasoning-budget 0" without it.
             t.reasoningBudgetMessage = QStringLiteral("stop"), t.ctxCheckpoints = 8;
             // The user's own arguments come last, after the options built from the tuning's
             // fields.
             t.chatTemplateFile = QStringLiteral("t.jinja"), t.extraArgs = {QStringLiteral("--mlock")};
             // The expected text has no place for this prompt, so the comparison fails if it ever
             // reaches the command line.
             t.systemPrompt = QStringLiteral("never on the command line");
         },
         2048,
         "-c 2048 -np 6 -kvu --cache-ram 0 --temp 1.0 --top-k 40 --top-p 0.95 --min-p 0.05 --repeat-penalty 1.1 "
         "--presence-penalty -0.5 -s 42 --reasoning on --reasoning-budget 256 --reasoning-budget-message stop "
         "--ctx-checkpoints 8 --chat-template-file t.jinja --mlock"},
        {"budget message needs a budget above 0",
         [](RuntimeTuning& t) { t.reasoningBudget = 0, t.reasoningBudgetMessage = QStringLiteral("stop"); }, 2048,
         "-c 2048 -np 6 -kvu --cache-ram 0 --reasoning-budget 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeTuning tuning;
        c.change(tuning);
        EXPECT_EQ(joined(tuning.serverArguments(c.context)), QString::fromUtf8(c.arguments));
    }
}

TEST(RuntimeTuning, RealsAreShortestWithAFraction) {
    struct Case {
        double value;
        const char* text;
    };
    // The last value needs 17 significant digits: cut to six it would read back as 0.3, a
    // different double. One million guards against the general number format, which would switch
    // to an exponent at six digits.
    const Case cases[] = {{1.0, "1.0"},
                          {0.05, "0.05"},
                          {0.1, "0.1"},
                          {0.0, "0.0"},
                          {-0.5, "-0.5"},
                          {1000000.0, "1000000.0"},
                          {0.30000000000000004, "0.30000000000000004"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(formatEngineReal(c.value), QString::fromUtf8(c.text));
    }
    // Far outside the plain range the exponent form still reads back exactly.
    EXPECT_EQ(formatEngineReal(1e-7).toDouble(), 1e-7);
}

// LoadMode has two spellings that must not be mixed: enumName gives "mmapMlock", which
// enumFromName reads back, while loadModeEngineWord gives "mmap+mlock" for the command line.
TEST(RuntimeTuning, EnumerationsRoundTripByName) {
    EXPECT_EQ(enumName(LoadMode::MmapMlock), QStringLiteral("mmapMlock"));
    EXPECT_EQ(loadModeEngineWord(LoadMode::MmapMlock), QStringLiteral("mmap+mlock"));
    // Auto has no engine word, which matches the default command line carrying no "-lm".
    EXPECT_EQ(loadModeEngineWord(LoadMode::Auto), QString());
    EXPECT_EQ(enumFromName<KvCacheType>(u"q8_0"), KvCacheType::Q8_0);
    EXPECT_EQ(enumFromName<SpeculativeMode>(u"mtp"), SpeculativeMode::Mtp);
    // Names are matched by case, and an unknown name gives an empty optional instead of a default
    // mode.
    EXPECT_EQ(enumFromName<FlashAttentionMode>(u"On"), std::nullopt);
    // The modes are listed by hand, so a new LoadMode value is covered only once it is added here.
    for (const auto mode :
         {LoadMode::Auto, LoadMode::Mmap, LoadMode::None, LoadMode::Mlock, LoadMode::MmapMlock, LoadMode::Dio}) {
        EXPECT_EQ(enumFromName<LoadMode>(enumName(mode)), mode);
    }
}

TEST(ExtraArgs, ParseSplitsOnBlanksAndQuotes) {
    struct Case {
        const char* name;
        const char* text;
        QStringList tokens;
    };
    // A quote changes how blanks are read but does not end a token: in "a'b c'd" the parts a, "b
    // c" and d join into "ab cd". An empty pair of quotes still makes a token, so having begun a
    // token must be tracked apart from its length. A backslash is an ordinary character. The emoji
    // takes two UTF-16 units, which must stay together.
    const Case cases[] = {
        {"blanks", "  --temp\t0.2 \n --mlock ", {"--temp", "0.2", "--mlock"}},
        {"single quotes keep a blank", "--chat-template-file '/a b/t.jinja'", {"--chat-template-file", "/a b/t.jinja"}},
        {"two double quotes give an empty token", "-x \"\" y", {"-x", "", "y"}},
        {"the other quote inside a quote", "\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
        {"quotes join into a token", "a'b c'd", {"ab cd"}},
        {"unclosed quote runs to the end", "-p 'open  end", {"-p", "open  end"}},
        {"no escape character", "a\\ b", {"a\\", "b"}},
        {"non-breaking and ideographic spaces separate", "a\u00a0b\u3000c", {"a", "b", "c"}},
        {"a character outside the basic plane is one", "'\U0001F600' x", {"\U0001F600", "x"}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lists are compared directly, since these tokens can be empty or contain blanks, which
        // joined text would hide.
        EXPECT_EQ(parseExtraArgs(QString::fromUtf8(c.text)), c.tokens);
    }
}

TEST(ExtraArgs, SanitizeDropsBlockedOptionsAndTheirValues) {
    struct Case {
        const char* name;
        const char* tokens;
        const char* kept;
        const char* blocked;
    };
    // After a blocked option the next token goes too unless it looks like an option; "-5" counts
    // as a value. In "-m a.gguf --mmproj -np 2", "a.gguf" goes with "-m", "--mmproj" takes nothing
    // because "-np" follows, and "-np" is then judged itself and takes 2. "--port=9000" carries
    // its value inside, so the "-ngl" after it stays. Even "--log-disable" drops the plain word
    // behind it.
    const Case cases[] = {
        {"values go with their option", "--temp 0.2 --host 0.0.0.0 -c 99 --mlock", "--temp 0.2 --mlock", "--host -c"},
        {"inline value", "--port=9000 -ngl 20", "-ngl 20", "--port"},
        {"next option is no value", "--alias --flag", "--flag", "--alias"},
        {"a negative number is a value", "--alias -5 --mlock", "--mlock", "--alias"},
        {"a word after a blocked option is its value", "--log-disable keep -t 4", "-t 4", "--log-disable"},
        {"blocked at the end", "-t 4 --api-key", "-t 4", "--api-key"},
        {"patterns", "-hfr x --hf-token y --connect-foo --webui-config z -lv 3", "",
         "-hfr --hf-token --connect-foo --webui-config -lv"},
        {"a blocked name must match whole", "--hosts 2 --portable -mx", "--hosts 2 --portable -mx", ""},
        {"case matters", "--HOST x", "--HOST x", ""},
        {"api key file and slot path", "--api-key-file k --slot-save-path /s", "", "--api-key-file --slot-save-path"},
        {"the next blocked option after a blocked one", "-m a.gguf --mmproj -np 2", "", "-m --mmproj -np"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = sanitizeExtraArgs(words(c.tokens));
        EXPECT_EQ(joined(result.kept), QString::fromUtf8(c.kept));
        // Only names are reported: "--port=9000" appears as "--port", and dropped values are not
        // listed.
        EXPECT_EQ(joined(result.blocked), QString::fromUtf8(c.blocked));
    }
}

}  // namespace
}  // namespace vorblen
