// The readers against real files: the engine source's vocabulary files and tiny models, and a
// cross-check of every field we read against the format's own reader (gguf-py), over those files
// and over the files our test writer makes (which checks the writer too).
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <map>

#include <gtest/gtest.h>

#include "app/core/json_value.h"
#include "app/models/gguf_header.h"
#include "app/models/model_check.h"
#include "tests/support/gguf_writer.h"
#include "tests/support/model_fixtures.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using test::GgufWriter;

// Runs the gguf-py helper; answers its standard output.
QByteArray ggufPy(const test::ModelFixtures& fixtures, const QStringList& arguments) {
    // Starts from the system environment and replaces PYTHONPATH, so Python looks in the engine
    // source's own gguf-py first. This must happen before start(), as the child gets its
    // environment there.
    QProcess python;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PYTHONPATH"),
                       QString::fromStdString(fixtures.source) + QStringLiteral("/gguf-py"));
    python.setProcessEnvironment(environment);
    // The script comes first and the arguments follow it, beginning with the command: "dump"
    // prints what the reader saw, "big-endian" writes a swapped copy.
    python.start(QStringLiteral("/usr/bin/python3"),
                 QStringList{QStringLiteral(VORBLEN_GGUF_FIELDS_SCRIPT)} + arguments);
    // Waits up to two minutes, and QProcess keeps collecting output meanwhile, so a long dump
    // can't block the child. A failure here doesn't end the test, as the function returns a value;
    // callers must check the output before parsing it.
    EXPECT_TRUE(python.waitForFinished(120'000));
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    return python.readAllStandardOutput();
}

// Full paths, sorted by name. If the folder is missing the list is empty, and a loop over it would
// check nothing.
QStringList vocabularyFiles(const test::ModelFixtures& fixtures) {
    QStringList files;
    const QDir models(QString::fromStdString(fixtures.source) + QStringLiteral("/models"));
    for (const QString& name : models.entryList({QStringLiteral("ggml-vocab-*.gguf")}, QDir::Files, QDir::Name)) {
        files.append(models.filePath(name));
    }
    return files;
}

// GGUF's type codes for integers: 0 to 5 are the 8, 16 and 32 bit ones, 10 and 11 the 64 bit ones.
// Between them lie float, bool, string (8) and array, and 12 is a double.
bool isInteger(int type) {
    return type <= 5 || type == 10 || type == 11;
}

// The order matters: control characters go first, then outer spaces, and the cut comes last, so
// dropped characters don't use up the length. A tab, a space and "8x7B" give "8x7B". If nothing is
// left, the answer is the same as for an absent text.
std::optional<QString> clean(const std::optional<QString>& text, qsizetype max) {
    if (!text) return std::nullopt;
    QString kept;
    for (const QChar c : *text) {
        if (c.unicode() >= 32 && c.unicode() != 127) kept += c;
    }
    kept = kept.trimmed().left(max);
    return kept.isEmpty() ? std::nullopt : std::optional<QString>(kept);
}

// A value out of range is dropped, not clamped: with a limit of 4096, 4096 stays and 4097 or -1
// becomes nullopt. An absent value stays absent.
std::optional<qint64> bounded(const std::optional<qint64>& v, qint64 high) {
    return v && *v >= 0 && *v <= high ? v : std::nullopt;
}

// What a reader of the first MiB must keep, from what gguf-py saw in the whole file: the pairs
// that end inside the cut (at most 256, in order), and the tensor names when every pair was read.
GgufInfo expectedFrom(const Json& dump, qint64 fileSize) {
    // A file shorter than the read limit is seen whole, so its own size is then the cut.
    const qint64 cut = std::min(fileSize, kGgufHeaderReadLimit);
    const auto& fields = dump["fields"];
    const qint64 pairs = dump["kv_count"].get<qint64>();
    std::optional<QString> architecture, type, sizeLabel;
    std::map<QString, qint64> segments;
    std::optional<qint64> fileType, splitCount;
    bool lookup = false, truncated = false;
    for (qint64 i = 0; i < std::min<qint64>(pairs, 256); ++i) {
        const Json& f = fields[static_cast<size_t>(i)];
        // A pair that ends exactly at the cut is still complete. Past it, reading stops for good:
        // in past-one-mib.gguf the token list crosses the cut, so the block count before it is
        // kept and the context length after it is lost.
        if (f["end"].get<qint64>() > cut) {
            truncated = true;
            break;
        }
        const QString name = QString::fromStdString(f["name"].get<std::string>());
        const int t = f["type"].get<int>();
        // Until the architecture has been read, a key with any prefix is accepted; afterwards it
        // must start with the architecture and a dot. In version-2.gguf this keeps
        // llama.context_length 99 from replacing qwen2's 32768. It is worked out before this pair
        // can set the architecture.
        const bool own = !architecture || name.startsWith(*architecture + u'.');
        // Numbers are kept under the last part of their key, so llama.block_count is found as
        // block_count, and a later pair with the same last part overwrites an earlier one.
        if (t == 8 && name == QLatin1String("general.architecture"))
            architecture = jsonText(f["value"]);
        else if (t == 8 && name == QLatin1String("general.type"))
            type = jsonText(f["value"]);
        else if (t == 8 && name == QLatin1String("general.size_label"))
            sizeLabel = jsonText(f["value"]);
        else if (isInteger(t) && name.contains(u'.') && own)
            segments[name.section(u'.', -1)] = f["value"].get<qint64>();
        else if (isInteger(t) && name == QLatin1String("general.file_type"))
            fileType = f["value"].get<qint64>();
        else if (isInteger(t) && name == QLatin1String("split.count"))
            splitCount = f["value"].get<qint64>();
        // Stands apart from the chain above because the key counts whatever its type:
        // llama.engram.layers is an integer and is stored there as well.
        if (name.contains(QLatin1String(".engram.")) && own) lookup = true;
    }
    GgufInfo info;
    // The count comes from the start of the file, so it is right even when the names below are cut
    // short or missing.
    info.tensorCount = dump["tensor_count"].get<qint64>();
    // The tensor list follows the pairs, so it can't be reached unless every pair was read. With
    // its 300 pairs, 300-pairs.gguf keeps its tensor count but no names.
    if (!truncated && pairs <= 256) {
        for (const Json& t : dump["tensors"]) {
            // At most 8192 names are kept, and none that ends past the cut. 8200-tensors.gguf is
            // eight over, so its last eight names are left out.
            if (info.tensorNames.size() == 8192 || t["end"].get<qint64>() > cut) break;
            info.tensorNames.append(QString::fromStdString(t["name"].get<std::string>()));
        }
    }
    // Turns a missing key into nullopt, which bounded() passes on, so an absent field and an
    // unusable one look the same.
    const auto segment = [&](const char* s) -> std::optional<qint64> {
        const auto it = segments.find(QLatin1String(s));
        return it == segments.end() ? std::nullopt : std::optional<qint64>(it->second);
    };
    info.architecture = clean(architecture, 64);
    info.type = clean(type, 32);
    info.sizeLabel = clean(sizeLabel, 32);
    // Taken as it is, without the range check that the other numbers get.
    info.splitCount = splitCount;
    info.blockCount = bounded(segment("block_count"), 4096);
    info.contextLength = bounded(segment("context_length"), 16'777'216);
    info.expertCount = bounded(segment("expert_count"), 4096);
    info.expertUsedCount = bounded(segment("expert_used_count"), 4096);
    info.nextnPredictLayers = bounded(segment("nextn_predict_layers"), 64);
    info.poolingType = bounded(segment("pooling_type"), 16);
    info.embeddingLengthPerLayerInput = bounded(segment("embedding_length_per_layer_input"), 1'048'576);
    info.fileType = bounded(fileType, 4096);
    info.hasLookupTables = lookup;
    return info;
}

// One EXPECT for each field, so a single run shows every difference. A field added to GgufInfo
// must be added here and in expectedFrom, or it goes unchecked.
void expectSame(const GgufInfo& ours, const GgufInfo& theirs) {
    EXPECT_EQ(ours.tensorCount, theirs.tensorCount);
    EXPECT_EQ(ours.architecture, theirs.architecture);
    EXPECT_EQ(ours.type, theirs.type);
    EXPECT_EQ(ours.splitCount, theirs.splitCount);
    EXPECT_EQ(ours.blockCount, theirs.blockCount);
    EXPECT_EQ(ours.contextLength, theirs.contextLength);
    EXPECT_EQ(ours.expertCount, theirs.expertCount);
    EXPECT_EQ(ours.expertUsedCount, theirs.expertUsedCount);
    EXPECT_EQ(ours.nextnPredictLayers, theirs.nextnPredictLayers);
    EXPECT_EQ(ours.sizeLabel, theirs.sizeLabel);
    EXPECT_EQ(ours.poolingType, theirs.poolingType);
    EXPECT_EQ(ours.tensorNames, theirs.tensorNames);
    EXPECT_EQ(ours.fileType, theirs.fileType);
    EXPECT_EQ(ours.embeddingLengthPerLayerInput, theirs.embeddingLengthPerLayerInput);
    EXPECT_EQ(ours.hasLookupTables, theirs.hasLookupTables);
}

// Valid files of every shape the reader meets, for the cross-check.
QStringList writeValidFiles(const QDir& dir) {
    // The writers are collected first and written out at the end. The names are string literals,
    // so keeping bare pointers to them is fine.
    std::vector<std::pair<const char*, GgufWriter>> files;
    files.push_back({"every-field.gguf", GgufWriter()
                                             .text("general.architecture", "llama")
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
                                             .u32("llama.engram.layers", 4)
                                             .f32("llama.rope.freq_base", 10000.0f)
                                             .f64("llama.x.f64", 0.5)
                                             .boolean("llama.x.flag", true)
                                             .texts("tokenizer.ggml.tokens", {"a", "b", "c"})
                                             .i32s("tokenizer.ggml.token_type", {1, 2, 3})
                                             .tensor("token_embd.weight", {4, 2})
                                             .tensor("blk.0.attn_q.weight", {2, 2, 1})});
    // Uses the older format version with 64 bit numbers, and adds a context length that belongs to
    // another architecture and must be ignored.
    files.push_back({"version-2.gguf", GgufWriter(2)
                                           .text("general.architecture", "qwen2")
                                           .u64("qwen2.block_count", 24)
                                           .i64("qwen2.context_length", 32768)
                                           .u64("llama.context_length", 99)
                                           .tensor("w")});
    files.push_back({"projector.gguf", GgufWriter()
                                           .text("general.architecture", "clip")
                                           .text("general.type", "mmproj")
                                           .u8("clip.block_count", 12)
                                           .tensor("v.patch_embd.weight", {3, 3})});
    files.push_back(
        {"embedding.gguf",
         GgufWriter().text("general.architecture", "bert").u32("bert.pooling_type", 2).tensor("token_embd.weight")});
    files.push_back({"image.gguf", GgufWriter()
                                       .text("general.architecture", "flux")
                                       .tensor("double_blocks.0.img_attn.qkv.weight")
                                       .tensor("single_blocks.0.linear1.weight")});
    // Narrow signed and unsigned integers must be read as numbers too.
    files.push_back(
        {"split.gguf",
         GgufWriter().text("general.architecture", "llama").i16("split.count", 3).u16("split.no", 0).tensor("w")});
    {
        GgufWriter w;
        w.text("general.architecture", "llama").u32("llama.block_count", 7);
        // With the two pairs above, 298 fillers make 300, more than the 256 that are read. The
        // block count comes second and so is kept.
        for (int i = 0; i < 298; ++i) w.u32("filler." + std::to_string(i), static_cast<uint32_t>(i));
        files.push_back({"300-pairs.gguf", w.tensor("w")});
    }
    {
        GgufWriter w;
        w.text("general.architecture", "llama");
        for (int i = 0; i < 8200; ++i) w.tensor("blk." + std::to_string(i) + ".weight");
        files.push_back({"8200-tensors.gguf", w});
    }
    // The order of the pairs is the point: one number before the long token list and one after it,
    // so that the cut falls between them.
    files.push_back({"past-one-mib.gguf", GgufWriter()
                                              .text("general.architecture", "llama")
                                              .u32("llama.block_count", 2)
                                              .texts("tokenizer.ggml.tokens", test::vocabularyOfSize(1'200'000))
                                              .u32("llama.context_length", 2048)
                                              .tensor("w")});
    QStringList paths;
    // The paths come back in the order of the list above. The folder must already exist.
    for (const auto& [name, writer] : files) {
        paths.append(dir.filePath(QLatin1String(name)));
        writer.writeTo(paths.last().toStdString());
    }
    return paths;
}

TEST(RealModelFiles, EveryFieldAgreesWithTheFormatsOwnReader) {
    VORBLEN_NEED_MODEL_FIXTURES(fixtures);
    QTemporaryDir dir;
    // The vocabulary files whose header fits in the first MiB (gguf-py takes long over the others,
    // and a cut header is checked on a written file here and on qwen2 below).
    QStringList files;
    for (const QString& path : vocabularyFiles(fixtures)) {
        if (QFileInfo(path).size() <= kGgufHeaderReadLimit) files.append(path);
    }
    // Fails if the size filter left too few real files for the comparison to mean much.
    ASSERT_GE(files.size(), 2);
    files << QString::fromStdString(fixtures.model) << QString::fromStdString(fixtures.embeddingModel);
    files += writeValidFiles(QDir(dir.path()));
    // One Python run handles all files and prints a line of JSON for each. Trimming drops the
    // final newline, which would otherwise add an empty last line to the count.
    const QList<QByteArray> lines = ggufPy(fixtures, QStringList{QStringLiteral("dump")} + files).trimmed().split('\n');
    ASSERT_EQ(lines.size(), files.size());
    int pastTheCut = 0;
    for (const QByteArray& line : lines) {
        const Json dump = Json::parse(line.toStdString());
        // The path is taken from the dump itself, so the comparison doesn't depend on the order of
        // the lines.
        const QString path = QString::fromStdString(dump["path"].get<std::string>());
        SCOPED_TRACE(path.toStdString());
        const qint64 size = QFileInfo(path).size();
        const Json& fields = dump["fields"];
        // Counts files whose last pair ends past the limit. The empty check comes first because
        // back() needs an element.
        if (!fields.empty() && fields.back()["end"].get<qint64>() > kGgufHeaderReadLimit) ++pastTheCut;
        expectSame(test::runTask(readGgufHeader(path)), expectedFrom(dump, size));
    }
    // Zero here would mean that the cut is no longer tested at all, even if every comparison
    // passed.
    EXPECT_EQ(pastTheCut, 1);  // the written vocabulary runs past the first MiB
}

TEST(RealModelFiles, VocabularyFilesAreHeadersWithoutAModel) {
    VORBLEN_NEED_MODEL_FIXTURES(fixtures);
    // Unlike the comparison above, this takes the vocabulary files of every size, since no Python
    // run is needed.
    for (const QString& path : vocabularyFiles(fixtures)) {
        SCOPED_TRACE(path.toStdString());
        const GgufInfo info = readGgufHeaderNow(path);
        EXPECT_TRUE(info.architecture);
        EXPECT_EQ(info.tensorCount, 0);
        EXPECT_TRUE(info.tensorNames.isEmpty());
        // The header reads well but there are no tensors, so the verdict is notRunnable, not the
        // notGguf given to a file that can't be parsed.
        const ModelCheck check = test::runTask(checkModelFile(path));
        // An ASSERT, because std::get throws when the variant holds something else.
        ASSERT_TRUE(std::holds_alternative<ModelRejected>(check));
        EXPECT_EQ(std::get<ModelRejected>(check).problem, ModelProblem::notRunnable);
    }
    // One whose vocabulary runs past the first MiB keeps what comes before it.
    const GgufInfo qwen =
        readGgufHeaderNow(QString::fromStdString(fixtures.source) + QStringLiteral("/models/ggml-vocab-qwen2.gguf"));
    EXPECT_EQ(qwen.architecture, QStringLiteral("qwen2"));
    // These two just have to be present: they come before the vocabulary, so the cut must not cost
    // them.
    EXPECT_TRUE(qwen.blockCount);
    EXPECT_TRUE(qwen.contextLength);
    const GgufInfo bert =
        readGgufHeaderNow(QString::fromStdString(fixtures.source) + QStringLiteral("/models/ggml-vocab-bert-bge.gguf"));
    EXPECT_EQ(bert.architecture, QStringLiteral("bert"));
    EXPECT_EQ(bert.kind(), GgufKind::notRunnable);  // an embedding architecture, but no tensors
}

TEST(RealModelFiles, BigEndianIsRefused) {
    VORBLEN_NEED_MODEL_FIXTURES(fixtures);
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("vocab-be.gguf"));
    // Writes a byte-swapped copy of a real vocabulary file into the temporary folder; the original
    // is left as it is.
    ggufPy(fixtures,
           {QStringLiteral("big-endian"),
            QString::fromStdString(fixtures.source) + QStringLiteral("/models/ggml-vocab-llama-spm.gguf"), target});
    const QByteArray line = ggufPy(fixtures, {QStringLiteral("dump"), target});
    // Stops here if the helper printed nothing, since parsing an empty text would throw.
    ASSERT_FALSE(line.isEmpty());
    EXPECT_EQ(Json::parse(line.toStdString())["byte_order"], "S");  // the format's reader takes it as swapped
    // A try block, not EXPECT_THROW, so that the text can be compared too. The version is what
    // gives the file away: a 3 with its bytes swapped reads as 50,331,648.
    try {
        readGgufHeaderNow(target);
        ADD_FAILURE() << "parsed";
    } catch (const GgufFormatException& e) {
        EXPECT_EQ(e.text(), QStringLiteral("GgufFormatException: Unsupported GGUF version"));
    }
    // The full check turns the same exception into a verdict, so its callers see notGguf and need
    // no catch.
    const ModelCheck check = checkModelFileNow(target);
    ASSERT_TRUE(std::holds_alternative<ModelRejected>(check));
    EXPECT_EQ(std::get<ModelRejected>(check).problem, ModelProblem::notGguf);
}

TEST(RealModelFiles, TinyModelsAreAModelAndAnEmbeddingModel) {
    VORBLEN_NEED_MODEL_FIXTURES(fixtures);
    const ModelCheck chat = test::runTask(checkModelFile(QString::fromStdString(fixtures.model)));
    ASSERT_TRUE(std::holds_alternative<ModelOk>(chat));
    // Refers into chat, so chat must stay alive and unchanged while info is used.
    const GgufInfo& info = std::get<ModelOk>(chat).info;
    EXPECT_EQ(info.kind(), GgufKind::model);
    EXPECT_EQ(info.architecture, QStringLiteral("llama"));
    EXPECT_EQ(info.blockCount, 2);
    EXPECT_EQ(info.contextLength, 2048);
    // Equal numbers show that no name was lost to the cap of 8192 or to the read limit.
    EXPECT_EQ(info.tensorNames.size(), info.tensorCount);
    EXPECT_EQ(std::get<ModelOk>(chat).size, QFileInfo(QString::fromStdString(fixtures.model)).size());

    // An embedding model passes the check as well; what tells it from a chat model is kind(), not
    // the verdict.
    const ModelCheck embedding = test::runTask(checkModelFile(QString::fromStdString(fixtures.embeddingModel)));
    ASSERT_TRUE(std::holds_alternative<ModelOk>(embedding));
    EXPECT_EQ(std::get<ModelOk>(embedding).info.kind(), GgufKind::embedding);
}

}  // namespace
}  // namespace vorblen
