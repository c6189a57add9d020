/*
 * Checks the GGUF header reader from written bytes to the resulting GgufInfo and its kind(). A
 * GgufWriter builds the input in memory, bytesOf hands it to parseGgufHeader, and table rows run
 * through runCases name either the expected error text or a check on the parsed values. Separate
 * tests cover the pair and tensor name limits, headers cut at successive lengths, the
 * classification rules, and the path through a real file and a worker thread. Pairs are added in
 * an order that matters, because the architecture decides which later keys count.
 */
#include "app/models/gguf_header.h"

#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "app/models/model_file.h"
#include "tests/support/gguf_writer.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using test::GgufWriter;

// The conversion goes by the string's length, so the zero bytes that fill a binary header survive
// it.
QByteArray bytesOf(const GgufWriter& writer) {
    return QByteArray::fromStdString(writer.bytes());
}

// The architecture is the first pair, so keys added afterwards with the prefix "llama." belong to
// the file's own architecture. It also counts as one pair wherever a test counts them.
GgufWriter llama() {
    GgufWriter w;
    w.text("general.architecture", "llama");
    return w;
}

// `error` empty: the header parses and `check` looks at the result.
struct HeaderCase {
    const char* name;
    std::function<QByteArray()> bytes;
    // Holds the text without the "GgufFormatException: " prefix. It is dereferenced to test for
    // emptiness, so it must be "" and not null when no error is expected.
    const char* error;
    // Called just for rows with an empty `error`, and without a test for an unset function, so
    // such a row must supply one.
    std::function<void(const GgufInfo&)> check;
};

// An exception other than GgufFormatException is not caught here: it leaves the loop and the
// remaining rows do not run. A failed expectation lets the loop go on.
void runCases(const std::vector<HeaderCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray bytes = c.bytes();
        if (*c.error) {
            try {
                parseGgufHeader(bytes);
                // Reached when the parser returned although the row expects a refusal. Without it,
                // a header accepted by mistake would pass unnoticed.
                ADD_FAILURE() << "parsed";
            } catch (const GgufFormatException& e) {
                // Compares the whole text, so a header refused for another reason than the
                // intended one still fails the row.
                EXPECT_EQ(e.text(), QStringLiteral("GgufFormatException: ") + QLatin1String(c.error));
            }
        } else {
            c.check(parseGgufHeader(bytes));
        }
    }
}

TEST(GgufHeader, RefusesForeignAndImplausibleHeaders) {
    // Builds the fixed part of a header: 4 bytes of magic, 4 of version, 8 of tensor count and 8
    // of pair count, 24 in total. That is the shortest length the parser accepts, so these rows
    // get past the length check and fail on the field they vary.
    const auto prefix = [](uint32_t version, uint64_t tensors, uint64_t pairs) {
        return QByteArray::fromStdString("GGUF" + test::leU32(version) + test::leU64(tensors) + test::leU64(pairs));
    };
    // Fills the `check` slot of the refused rows, where runCases does not call it.
    const auto ok = [](const GgufInfo&) {};
    // Sizes sit just past a limit: 4 + 19 bytes is one short of 24, 65,537 is 64 KiB plus one, and
    // 1,048,577 is 1 MiB plus one. The big-endian row has the version bytes 0, 0, 0, 3, which read
    // as little-endian give 50,331,648 and not 3. A count or length with the top bit set does not
    // fit a signed 64-bit integer and gets its own error. In the raw pairs, type 8 is a string and
    // 9 an array; an array of an unknown element type is refused even with no elements.
    runCases({
        {"23 bytes", [] { return QByteArray("GGUF").append(19, '\0'); }, "File too short", ok},
        {"no magic", [] { return QByteArray("GGUG").append(20, '\0'); }, "Missing GGUF magic", ok},
        {"version 1", [&] { return prefix(1, 0, 0); }, "Unsupported GGUF version", ok},
        {"version 4", [&] { return prefix(4, 0, 0); }, "Unsupported GGUF version", ok},
        {"big-endian version 3", [] { return QByteArray("GGUF\0\0\0\3", 8).append(16, '\0'); },
         "Unsupported GGUF version", ok},
        {"1,000,001 pairs", [&] { return prefix(3, 0, 1'000'001); }, "Implausible GGUF counts", ok},
        {"1,000,001 tensors", [&] { return prefix(3, 1'000'001, 0); }, "Implausible GGUF counts", ok},
        {"top-bit tensor count", [&] { return prefix(3, uint64_t{1} << 63, 0); }, "Length out of range", ok},
        {"key over 64 KiB", [] { return bytesOf(GgufWriter().u32(std::string(65'537, 'k'), 1)); }, "String too long",
         ok},
        {"general.name over 1 MiB",
         [] { return bytesOf(GgufWriter().text("general.name", std::string(1'048'577, 'n'))); }, "String too long", ok},
        {"tensor name over 1024", [] { return bytesOf(llama().tensor(std::string(1025, 't'))); }, "String too long",
         ok},
        {"9 dimensions",
         [] {
             // Each extent is 1, so the tensor has a single element and it is the number of
             // dimensions that makes it implausible.
             return bytesOf(llama().tensor("w", {1, 1, 1, 1, 1, 1, 1, 1, 1}));
         },
         "Implausible tensor", ok},
        {"top-bit u64 block count", [] { return bytesOf(llama().u64("llama.block_count", uint64_t{1} << 63)); },
         "Length out of range", ok},
        {"top-bit string length", [] { return bytesOf(GgufWriter().raw("x", 8, test::leU64(~uint64_t{0}))); },
         "Length out of range", ok},
        {"unknown value type", [] { return bytesOf(GgufWriter().raw("x", 13, std::string(8, '\0'))); },
         "Unknown metadata type", ok},
        {"array of arrays",
         [] { return bytesOf(GgufWriter().raw("x", 9, test::leU32(9) + test::leU64(1) + std::string(12, '\0'))); },
         "Unsupported array type", ok},
        {"array of type 13", [] { return bytesOf(GgufWriter().raw("x", 9, test::leU32(13) + test::leU64(0))); },
         "Unsupported array type", ok},
    });
}

TEST(GgufHeader, KeepsTheValuesItReads) {
    // Keys are matched by their last segment under the architecture's prefix, and the last match
    // wins. In the row that replaces a value, llama.block_count first gives 32, then
    // llama.vision.block_count brings 5000, which is over the limit of 4096, so the field ends up
    // absent instead of keeping 32.
    runCases({
        {"24 bytes, version 3, nothing declared", [] { return bytesOf(GgufWriter().headerOnly()); }, "",
         [](const GgufInfo& i) {
             EXPECT_EQ(i.tensorCount, 0);
             // A header that declares no tensors is valid input for the parser; it is kind() that
             // calls it not runnable.
             EXPECT_EQ(i.kind(), GgufKind::notRunnable);
             EXPECT_FALSE(i.architecture);
         }},
        {"version 2", [] { return bytesOf(GgufWriter(2).text("general.architecture", "llama").tensor("w")); }, "",
         [](const GgufInfo& i) {
             EXPECT_EQ(i.architecture, QStringLiteral("llama"));
             EXPECT_EQ(i.tensorNames, QStringList{QStringLiteral("w")});
         }},
        {"every field",
         [] {
             // The token array stands between the numeric pairs and the tensor entries, so the
             // parser has to step over each of its strings correctly to find the two tensor names.
             return bytesOf(llama()
                                .text("general.type", "model")
                                .text("general.name", "Tiny")
                                .text("general.size_label", "8x7B")
                                .u32("llama.block_count", 32)
                                .u32("llama.context_length", 8192)
                                .u32("llama.expert_count", 8)
                                .u32("llama.expert_used_count", 2)
                                .u32("llama.nextn_predict_layers", 1)
                                .i32("llama.pooling_type", 0)
                                .u32("llama.embedding_length_per_layer_input", 256)
                                .u32("general.file_type", 39)
                                .u32("split.count", 1)
                                .texts("tokenizer.ggml.tokens", {"a", "b"})
                                .tensor("token_embd.weight", {4, 2})
                                .tensor("blk.0.attn_q.weight", {2, 2}));
         },
         "",
         [](const GgufInfo& i) {
             EXPECT_EQ(i.tensorCount, 2);
             EXPECT_EQ(i.type, QStringLiteral("model"));
             EXPECT_EQ(i.sizeLabel, QStringLiteral("8x7B"));
             EXPECT_EQ(i.blockCount, 32);
             EXPECT_EQ(i.contextLength, 8192);
             EXPECT_EQ(i.expertCount, 8);
             EXPECT_EQ(i.expertUsedCount, 2);
             EXPECT_EQ(i.nextnPredictLayers, 1);
             // Zero is a stored value here, not a missing one: an empty optional does not compare
             // equal to 0. The same holds for the other comparisons, which therefore also prove
             // that the field is present.
             EXPECT_EQ(i.poolingType, 0);
             EXPECT_EQ(i.embeddingLengthPerLayerInput, 256);
             EXPECT_EQ(i.fileType, 39);
             EXPECT_EQ(i.splitCount, 1);
             EXPECT_EQ(i.tensorNames,
                       (QStringList{QStringLiteral("token_embd.weight"), QStringLiteral("blk.0.attn_q.weight")}));
             EXPECT_EQ(i.kind(), GgufKind::model);
         }},
        {"a key of another architecture",
         [] {
             return bytesOf(GgufWriter()
                                .text("general.architecture", "qwen2")
                                .u32("llama.context_length", 8192)
                                .u32("qwen2.block_count", 24));
         },
         "",
         [](const GgufInfo& i) {
             // The architecture qwen2 is already known when the llama key arrives, so the key is
             // ignored. In the next row the key comes before the architecture, when there is
             // nothing to compare it with, and its value is kept.
             EXPECT_FALSE(i.contextLength);
             EXPECT_EQ(i.blockCount, 24);
         }},
        {"an architecture key before the architecture",
         [] { return bytesOf(GgufWriter().u32("llama.context_length", 4096).text("general.architecture", "qwen2")); },
         "", [](const GgufInfo& i) { EXPECT_EQ(i.contextLength, 4096); }},
        {"a later key of the same segment replaces",
         [] { return bytesOf(llama().u32("llama.block_count", 32).u32("llama.vision.block_count", 5000)); }, "",
         [](const GgufInfo& i) { EXPECT_FALSE(i.blockCount); }},
        {"out of bounds",
         [] {
             // Each value lies outside its range: 20,000,000 is over 16,777,216, -1 is under 0, 65
             // is over 64, 4097 is over 4096 and 17 is over 16.
             return bytesOf(llama()
                                .u32("llama.context_length", 20'000'000)
                                .i32("llama.block_count", -1)
                                .u32("llama.nextn_predict_layers", 65)
                                .u32("general.file_type", 4097)
                                .u32("llama.pooling_type", 17));
         },
         "",
         [](const GgufInfo& i) {
             // A value out of range is dropped, neither clamped to the limit nor treated as a
             // format error.
             EXPECT_FALSE(i.contextLength);
             EXPECT_FALSE(i.blockCount);
             EXPECT_FALSE(i.nextnPredictLayers);
             EXPECT_FALSE(i.fileType);
             EXPECT_FALSE(i.poolingType);
         }},
        {"bounds inclusive",
         [] { return bytesOf(llama().u32("llama.context_length", 16'777'216).u8("llama.block_count", 0)); }, "",
         [](const GgufInfo& i) {
             EXPECT_EQ(i.contextLength, 16'777'216);
             EXPECT_EQ(i.blockCount, 0);
         }},
        {"float split.count", [] { return bytesOf(llama().f32("split.count", 2.0f).tensor("w")); }, "",
         [](const GgufInfo& i) {
             // The stored 2.0 is not an integer, so the field stays absent, and kind() then treats
             // the file as not split.
             EXPECT_FALSE(i.splitCount);
             EXPECT_EQ(i.kind(), GgufKind::model);
         }},
        {"string split.count is skipped",
         [] { return bytesOf(llama().text("split.count", "2").u32("llama.block_count", 3)); }, "",
         [](const GgufInfo& i) {
             EXPECT_FALSE(i.splitCount);
             // Shows that the skipped string was consumed to its end: the next pair would be
             // misread if the parser stopped short.
             EXPECT_EQ(i.blockCount, 3);
         }},
        {"general texts of another type are skipped",
         [] { return bytesOf(GgufWriter().u32("general.architecture", 1).u32("x.block_count", 3)); }, "",
         [](const GgufInfo& i) {
             EXPECT_FALSE(i.architecture);
             // With no architecture recognised, a key with any prefix is accepted, here "x.".
             EXPECT_EQ(i.blockCount, 3);
         }},
        {"cleaning",
         [] {
             return bytesOf(GgufWriter()
                                .text("general.architecture", "llama\n ")
                                .text("general.size_label", std::string(40, 'x'))
                                .text("general.type", "\x01\x02\x7f"));
         },
         "",
         [](const GgufInfo& i) {
             // The trailing line break and space are removed, and below the 40 characters of the
             // size label are cut to 32.
             EXPECT_EQ(i.architecture, QStringLiteral("llama"));
             EXPECT_EQ(i.sizeLabel, QString(32, u'x'));
             // Nothing is left of a text made up of control characters, and the field is then
             // absent rather than an empty string.
             EXPECT_FALSE(i.type);
         }},
        {"the raw architecture is the key prefix",
         [] { return bytesOf(GgufWriter().text("general.architecture", "llama\n").u32("llama.block_count", 4)); }, "",
         [](const GgufInfo& i) {
             EXPECT_EQ(i.architecture, QStringLiteral("llama"));
             // Keys are compared with the architecture as stored, line break included.
             // "llama.block_count" does not start with "llama\n.", so it is skipped even though
             // the cleaned name reads "llama".
             EXPECT_FALSE(i.blockCount);
         }},
        {"malformed UTF-8 is replaced",
         [] {
             // The literal is split because a hex escape takes in as many hex digits as follow: in
             // one piece, the "a" of "ama" would become part of the escape. The byte 0xff occurs
             // in no valid UTF-8 and turns into U+FFFD.
             return bytesOf(GgufWriter().text("general.architecture",
                                              "ll\xff"
                                              "ama"));
         },
         "", [](const GgufInfo& i) { EXPECT_EQ(i.architecture, QStringLiteral("ll\uFFFDama")); }},
        {"lookup tables of our architecture", [] { return bytesOf(llama().u32("llama.engram.size", 1)); }, "",
         [](const GgufInfo& i) { EXPECT_TRUE(i.hasLookupTables); }},
        {"lookup tables of another architecture", [] { return bytesOf(llama().u32("gemma.engram.size", 1)); }, "",
         [](const GgufInfo& i) { EXPECT_FALSE(i.hasLookupTables); }},
        {"lookup tables before the architecture", [] { return bytesOf(GgufWriter().texts("x.engram.names", {"a"})); },
         "", [](const GgufInfo& i) { EXPECT_TRUE(i.hasLookupTables); }},
        {"signed and unsigned integer types",
         [] {
             // Types 1, 2 and 3 are int8, uint16 and int16, stored little-endian: the bytes 00 10
             // give 0x1000 = 4096, exactly the upper bound for expertCount. The explicit lengths
             // are needed because a string built from a plain literal would end at its first zero
             // byte.
             return bytesOf(GgufWriter()
                                .raw("a.block_count", 1, std::string(1, '\x7f'))
                                .raw("a.expert_count", 2, std::string("\x00\x10", 2))
                                .raw("a.expert_used_count", 3, std::string("\xff\xff", 2))
                                .i64("a.context_length", 1'000'000));
         },
         "",
         [](const GgufInfo& i) {
             EXPECT_EQ(i.blockCount, 127);
             EXPECT_EQ(i.expertCount, 4096);
             EXPECT_FALSE(i.expertUsedCount);  // -1
             EXPECT_EQ(i.contextLength, 1'000'000);
         }},
    });
}

TEST(GgufHeader, ReadsOnlyTheFirst256Pairs) {
    const auto withPairs = [](int pairs) {
        GgufWriter w = llama();
        w.u32("llama.block_count", 7);
        // Two pairs exist already, so for 256 pairs the loop adds 253 fillers, numbered 2 to 254,
        // and leaves one place for the context length.
        for (int i = static_cast<int>(w.pairs()); i < pairs - 1; ++i) w.u32("filler." + std::to_string(i), 0);
        w.u32("llama.context_length", 4096);  // the last pair
        w.tensor("output.weight");
        return bytesOf(w);
    };
    // Pair 256 is still examined, and since no pair is left over, the parser arrives at the tensor
    // entries.
    const GgufInfo exactly = parseGgufHeader(withPairs(256));
    EXPECT_EQ(exactly.blockCount, 7);
    EXPECT_EQ(exactly.contextLength, 4096);
    EXPECT_EQ(exactly.tensorNames, QStringList{QStringLiteral("output.weight")});

    const GgufInfo more = parseGgufHeader(withPairs(300));
    EXPECT_EQ(more.blockCount, 7);
    // The context length is now pair 300, beyond the 256 that are examined.
    EXPECT_FALSE(more.contextLength);
    // Tensor entries start after the last pair, so a parser that stops early does not reach them.
    EXPECT_TRUE(more.tensorNames.isEmpty());
    // The count comes from the fixed part at the start of the header and does not depend on how
    // far parsing got.
    EXPECT_EQ(more.tensorCount, 1);
}

TEST(GgufHeader, KeepsAtMost8192TensorNames) {
    GgufWriter w = llama();
    for (int i = 0; i < 8200; ++i) w.tensor("t" + std::to_string(i));
    const GgufInfo info = parseGgufHeader(bytesOf(w.headerOnly()));
    // The declared count is kept in full, so it can exceed the number of names in the list.
    EXPECT_EQ(info.tensorCount, 8200);
    // An ASSERT, because last() below must not be called on an empty list.
    ASSERT_EQ(info.tensorNames.size(), 8192);
    // Numbering starts at 0, so t8191 is the 8192nd name: the first names are kept and the surplus
    // is dropped from the end.
    EXPECT_EQ(info.tensorNames.last(), QStringLiteral("t8191"));
}

// Every cut of one header parses without error and keeps what lies before the cut.
TEST(GgufHeader, AHeaderCutAnywhereKeepsWhatCameBefore) {
    const std::string full = llama()
                                 .u32("llama.block_count", 2)
                                 .texts("tokenizer.ggml.tokens", {"a", "bc", "def"})
                                 .i32s("tokenizer.ggml.token_type", {1, 2, 3})
                                 .u32("llama.context_length", 2048)
                                 .tensor("w", {2, 3})
                                 .headerOnly()
                                 .bytes();
    // The position just after the value: 20 characters of key, 4 bytes of type and 4 bytes of u32
    // value. Changing the key or its type means changing these numbers.
    const std::size_t contextEnd = full.find("llama.context_length") + 20 + 4 + 4;
    // Starts at 24 because a shorter input is refused as too short, and includes full.size() so
    // that the uncut header is tested as well.
    for (std::size_t cut = 24; cut <= full.size(); ++cut) {
        SCOPED_TRACE(cut);
        // A copy of exactly `cut` bytes, so that the sanitizer sees any read past it.
        const std::string prefix = full.substr(0, cut);
        const GgufInfo info = parseGgufHeader(QByteArrayView(prefix.data(), static_cast<qsizetype>(prefix.size())));
        // A value missing even one of its bytes is absent, never half read.
        EXPECT_EQ(info.contextLength.has_value(), cut >= contextEnd);
        // A tensor name is kept once its whole entry has been read. One byte short of the end the
        // name itself is complete, yet the list is still empty.
        EXPECT_EQ(info.tensorNames.size(), cut == full.size() ? 1 : 0);
    }
}

TEST(GgufHeader, KindFollowsTheRules) {
    struct Case {
        const char* name;
        GgufWriter writer;
        GgufKind kind;
    };
    const auto arch = [](const char* a) { return GgufWriter().text("general.architecture", a); };
    // The rows also fix which rule wins. Projector and image come before the tensor count, as
    // "type MMProj" and "SDXL" have no tensors and keep their kind. Missing tensors, or a type of
    // adapter or imatrix, come before embedding, so a bert adapter is not runnable. Embedding
    // comes before the split rule, so bert in two parts stays an embedding while llama in two
    // parts is not runnable. Pooling types 1 and 3 mean embedding, 0 and 4 do not. Capital letters
    // in an architecture or type do not prevent a match.
    const Case cases[] = {
        {"llama with tensors", arch("llama").tensor("w"), GgufKind::model},
        {"no tensors", arch("llama"), GgufKind::notRunnable},
        {"bert with tensors", arch("bert").tensor("w"), GgufKind::embedding},
        {"bert without tensors", arch("bert"), GgufKind::notRunnable},
        {"pooling 1", arch("llama").u32("llama.pooling_type", 1).tensor("w"), GgufKind::embedding},
        {"pooling 3", arch("llama").u32("llama.pooling_type", 3).tensor("w"), GgufKind::embedding},
        {"pooling 0", arch("llama").u32("llama.pooling_type", 0).tensor("w"), GgufKind::model},
        {"pooling 4", arch("llama").u32("llama.pooling_type", 4).tensor("w"), GgufKind::model},
        {"bert adapter", arch("bert").text("general.type", "adapter").tensor("w"), GgufKind::notRunnable},
        {"bert imatrix", arch("bert").text("general.type", "imatrix").tensor("w"), GgufKind::notRunnable},
        {"imatrix without architecture", GgufWriter().text("general.type", "imatrix").tensor("w"),
         GgufKind::notRunnable},
        {"CLIP", arch("CLIP").tensor("w"), GgufKind::projector},
        {"type MMProj", arch("llama").text("general.type", "MMProj"), GgufKind::projector},
        {"SDXL", arch("SDXL"), GgufKind::image},
        {"flux2_klein", arch("flux2_klein").tensor("w"), GgufKind::image},
        {"split in two", arch("llama").u32("split.count", 2).tensor("w"), GgufKind::notRunnable},
        {"split count 1", arch("llama").u32("split.count", 1).tensor("w"), GgufKind::model},
        {"split embedding", arch("bert").u32("split.count", 2).tensor("w"), GgufKind::embedding},
        {"adapter llama", arch("llama").text("general.type", "adapter").tensor("w"), GgufKind::notRunnable},
        {"no architecture with tensors", GgufWriter().tensor("w"), GgufKind::model},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Goes through the parser instead of filling a GgufInfo by hand, so a row also fails if a
        // value that kind() relies on is lost while reading.
        EXPECT_EQ(ggufKindName(parseGgufHeader(bytesOf(c.writer)).kind()), ggufKindName(c.kind));
    }
}

TEST(GgufHeader, ReadsTheFirstMebibyteOfAFile) {
    QTemporaryDir dir;
    // The vocabulary runs past the first MiB: what lies before it stays, the rest is absent.
    const QString path = dir.filePath(QStringLiteral("big.gguf"));
    // The vocabulary of 1,200,000 exceeds the 1,048,576 bytes that are read, so the cut falls
    // inside the token array: the block count lies before it, the context length and the tensor
    // entry after it.
    llama()
        .u32("llama.block_count", 2)
        .texts("tokenizer.ggml.tokens", test::vocabularyOfSize(1'200'000))
        .u32("llama.context_length", 2048)
        .tensor("w")
        .writeTo(path.toStdString());
    const GgufInfo info = test::runTask(readGgufHeader(path));
    EXPECT_EQ(info.architecture, QStringLiteral("llama"));
    EXPECT_EQ(info.blockCount, 2);
    EXPECT_FALSE(info.contextLength);
    EXPECT_TRUE(info.tensorNames.isEmpty());
    // No tensor names were read, but kind() goes by the declared tensor count, so a model with a
    // large vocabulary is still recognised.
    EXPECT_EQ(info.kind(), GgufKind::model);

    // A path that cannot be read as a file, whether missing or a directory, gives a
    // FileSystemError. It is raised during the worker's file work and has to come back through the
    // awaited task.
    EXPECT_THROW(test::runTask(readGgufHeader(dir.filePath(QStringLiteral("missing.gguf")))), FileSystemError);
    EXPECT_THROW(test::runTask(readGgufHeader(dir.path())), FileSystemError);
    const QString empty = dir.filePath(QStringLiteral("empty.gguf"));
    GgufWriter().writeTo(empty.toStdString());
    // Cuts the written file to 10 bytes, under the 24 of the fixed part. The file can still be
    // read, so the error is about the format and not the file system.
    QFile(empty).resize(10);
    EXPECT_THROW(test::runTask(readGgufHeader(empty)), GgufFormatException);
}

TEST(GgufHeader, MagicNeedsFourBytes) {
    EXPECT_TRUE(hasGgufMagic("GGUF"));
    EXPECT_TRUE(hasGgufMagic("GGUFxx"));
    // The view over a literal leaves out the terminating zero, so this is three bytes and not
    // four.
    EXPECT_FALSE(hasGgufMagic("GGU"));
    // Unlike the architecture and type names, the magic is compared with case.
    EXPECT_FALSE(hasGgufMagic("gguf"));
}

}  // namespace
}  // namespace vorblen
