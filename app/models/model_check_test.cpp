/*
 * Checks how model files are classified, by writing small GGUF and safetensors files into a
 * temporary folder and comparing each result with a table. The fixture's helpers create a file and
 * return its path, so a table's files all exist by the time its loop runs. Blocking functions are
 * called directly, while those returning a task go through the test event loop. Two tests need no
 * files: one looks at names alone, the other at header info filled in by hand.
 */
#include "app/models/model_check.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/gguf_writer.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using test::GgufWriter;

// The smallest header the tests here expect to pass as runnable: an architecture, a block count
// and one tensor. The key prefix follows the argument, so model("bert") writes bert.block_count.
// It is returned by value so that a case can chain further keys onto its own copy.
GgufWriter model(const char* architecture = "llama") {
    GgufWriter w;
    w.text("general.architecture", architecture)
        .u32(std::string(architecture) + ".block_count", 2)
        .tensor("token_embd.weight");
    return w;
}

// Carries both marks of a projector; the "clip without type" case below shows that the
// architecture alone is enough.
GgufWriter projector() {
    return GgufWriter()
        .text("general.architecture", "clip")
        .text("general.type", "mmproj")
        .tensor("v.patch_embd.weight");
}

class ModelFiles : public ::testing::Test {
protected:
    // padTo lengthens the file with zero bytes after the real content, which lets a case meet a
    // size limit without real tensor data. Zero leaves the file as written.
    QString write(const QString& name, const GgufWriter& writer, qint64 padTo = 0) {
        const QString path = m_dir.filePath(name);
        writer.writeTo(path.toStdString());
        if (padTo > 0) QFile(path).resize(padTo);
        return path;
    }
    // The QFile is closed and flushed as it goes out of scope, so the bytes are on file before the
    // caller uses the path.
    QString writeBytes(const QString& name, const QByteArray& bytes) {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
        return path;
    }
    // Opening one for reading would wait for a writer.
    QString fifo() {
        const QString path = m_dir.filePath(QStringLiteral("pipe.gguf"));
        // EXPECT, because ASSERT returns without a value and cannot be used in a function that
        // returns one.
        EXPECT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        return path;
    }
    // GoogleTest builds a new fixture for each test, so names may repeat between tests. Within one
    // test they must differ, as the files exist side by side.
    QTemporaryDir m_dir;
};

// Flattens the variant to text so that one table column can hold both results. The "ok " prefix
// keeps an accepted kind apart from the name of a problem.
std::string outcome(const ModelCheck& check) {
    if (const auto* ok = std::get_if<ModelOk>(&check)) return "ok " + ggufKindName(ok->info.kind()).toStdString();
    return modelProblemName(std::get<ModelRejected>(check).problem).toStdString();
}

TEST(ModelCheck, SplitNames) {
    for (const char* name : {"model-00001-of-00003.gguf", "Model-00002-OF-00003.GGUF", "a-99999-of-99999.gguf"}) {
        EXPECT_TRUE(looksLikeSplitGguf(QString::fromUtf8(name))) << name;
    }
    // Each name breaks one rule: four digits instead of five, text after the extension,
    // underscores for hyphens, and a final newline, which a pattern ending in a plain $ would let
    // through.
    for (const char* name : {"model-0001-of-0003.gguf", "model-00001-of-00003.gguf.part", "model_00001_of_00003.gguf",
                             "model-00001-of-00003.gguf\n"}) {
        EXPECT_FALSE(looksLikeSplitGguf(QString::fromUtf8(name))) << name;
    }
}

TEST_F(ModelFiles, CheckModelFile) {
    struct Case {
        const char* name;
        QString path;
        std::string outcome;
    };
    // The rows fix which finding wins. A split name is reported even if the header reads well, a
    // split count matters for the llama model but not for embedding or image models, and a
    // projector stays a projector when split. The malformed row has the right magic, so magic
    // alone must not be enough. Keep the plain model first, since cases[0] is used again below.
    const Case cases[] = {
        {"a model", write("llama.gguf", model()), "ok model"},
        {"split by name, readable", write("model-00001-of-00003.gguf", model()), "split"},
        {"split by header", write("big.gguf", model().u32("split.count", 2)), "split"},
        {"split embedding", write("bert.gguf", model("bert").u32("split.count", 2)), "ok embedding"},
        {"split image", write("flux.gguf", model("flux").u32("split.count", 3)), "ok image"},
        {"split projector", write("p.gguf", projector().u32("split.count", 2)), "projector"},
        {"projector", write("mmproj.gguf", projector()), "projector"},
        {"clip without type", write("clip.gguf", GgufWriter().text("general.architecture", "clip")), "projector"},
        {"no tensors", write("vocab.gguf", GgufWriter().text("general.architecture", "llama")), "notRunnable"},
        {"adapter", write("lora.gguf", model().text("general.type", "adapter")), "notRunnable"},
        {"imatrix", write("imatrix.gguf", model().text("general.type", "imatrix")), "notRunnable"},
        {"not GGUF", writeBytes("text.gguf", QByteArray(100, 'x')), "notGguf"},
        {"malformed",
         writeBytes("bad.gguf", QByteArray::fromStdString("GGUF" + test::leU32(1) + std::string(16, '\0'))), "notGguf"},
        {"empty", writeBytes("empty.gguf", {}), "notGguf"},
        {"missing", m_dir.filePath("missing.gguf"), "unreadable"},
        {"a folder", m_dir.path(), "unreadable"},
        {"a FIFO", fifo(), "unreadable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(checkModelFileNow(c.path)), c.outcome);
    }
    // The same file once more through the asynchronous function, this time looking at the details
    // that outcome() drops.
    const ModelCheck check = test::runTask(checkModelFile(cases[0].path));
    // ASSERT, since std::get below would throw on a rejected file.
    ASSERT_TRUE(std::holds_alternative<ModelOk>(check));
    EXPECT_EQ(std::get<ModelOk>(check).size, QFile(cases[0].path).size());
    EXPECT_EQ(std::get<ModelOk>(check).info.blockCount, 2);
}

TEST_F(ModelFiles, CheckImageModelFile) {
    // Files are placed right at this limit: 1,048,575 bytes give no result, 1,048,576 do.
    constexpr qint64 kMiB = 1'048'576;
    // A safetensors file starts with the header length as eight little-endian bytes; the JSON
    // after it is exactly 20 characters long, so changing the name means changing the number.
    const QByteArray sd3 = QByteArray::fromStdString(test::leU64(20) + R"({"joint_blocks.q":0})");
    const auto padded = [](QByteArray bytes, qint64 size) {
        bytes.resize(size, '\0');
        return bytes;
    };
    // Shared by three rows that differ only in the declared architecture: "Flux" and none both
    // give way to the tensors, "sdxl" does not.
    const GgufWriter kleinTensors =
        GgufWriter().tensor("double_stream_modulation_img.lin.weight").tensor("single_blocks.0.linear1.weight");
    struct Case {
        const char* name;
        QString path;
        // An empty result means the file is refused; a result with an empty architecture means it
        // is accepted but not classified.
        std::optional<ImageModelFile> result;
    };
    const Case cases[] = {
        {"safetensors a byte short", writeBytes("a.safetensors", padded(sd3, kMiB - 1)), std::nullopt},
        {"safetensors", writeBytes("b.safetensors", padded(sd3, kMiB)), ImageModelFile{kMiB, QStringLiteral("sd3")}},
        {"upper-case .SFT", writeBytes("c.SFT", padded(sd3, kMiB)), ImageModelFile{kMiB, QStringLiteral("sd3")}},
        {"unclassified safetensors", writeBytes("d.safetensors", padded(QByteArray(8, '\0'), kMiB)),
         ImageModelFile{kMiB, std::nullopt}},
        {"ckpt, not read", writeBytes("e.ckpt", QByteArray(kMiB, 'x')), ImageModelFile{kMiB, std::nullopt}},
        {"other extension", writeBytes("f.bin", padded(sd3, kMiB)), std::nullopt},
        {"small GGUF", write("g.gguf", model("sdxl")), std::nullopt},
        {"GGUF declared sdxl", write("h.gguf", model("sdxl"), kMiB), ImageModelFile{kMiB, QStringLiteral("sdxl")}},
        {"GGUF Flux with klein tensors",
         write("i.gguf", GgufWriter(kleinTensors).text("general.architecture", "Flux"), kMiB),
         ImageModelFile{kMiB, QStringLiteral("flux2_klein")}},
        {"GGUF sdxl with klein tensors",
         write("j.gguf", GgufWriter(kleinTensors).text("general.architecture", "sdxl"), kMiB),
         ImageModelFile{kMiB, QStringLiteral("sdxl")}},
        {"GGUF without architecture, klein tensors", write("k.gguf", kleinTensors, kMiB),
         ImageModelFile{kMiB, QStringLiteral("flux2_klein")}},
        {"GGUF without architecture, flux tensors",
         write("l.gguf", GgufWriter().tensor("double_blocks.0.x").tensor("single_blocks.0.x"), kMiB),
         ImageModelFile{kMiB, std::nullopt}},
        {"GGUF projector", write("m.gguf", projector(), kMiB), std::nullopt},
        {"GGUF not runnable", write("n.gguf", GgufWriter().text("general.architecture", "llama"), kMiB), std::nullopt},
        {"GGUF image adapter is an image", write("n2.gguf", model("sdxl").text("general.type", "adapter"), kMiB),
         ImageModelFile{kMiB, QStringLiteral("sdxl")}},
        {"GGUF language model", write("o.gguf", model(), kMiB), ImageModelFile{kMiB, QStringLiteral("llama")}},
        {"malformed GGUF", writeBytes("p.gguf", QByteArray(kMiB, 'x')), std::nullopt},
        {"missing", m_dir.filePath("q.safetensors"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test::runTask(checkImageModelFile(c.path)), c.result);
    }
}

TEST_F(ModelFiles, IsProjectorFile) {
    EXPECT_TRUE(test::runTask(isProjectorFile(write("mmproj.gguf", projector()))));
    EXPECT_TRUE(isProjectorFileNow(write("clip.gguf", GgufWriter().text("general.architecture", "CLIP"))));
    EXPECT_FALSE(isProjectorFileNow(write("model.gguf", model())));
    // Just the four magic bytes, with the header cut off after them: the answer is false, not an
    // exception, as for the missing file below.
    EXPECT_FALSE(isProjectorFileNow(writeBytes("x.gguf", "GGUF")));
    EXPECT_FALSE(isProjectorFileNow(m_dir.filePath("missing.gguf")));
}

TEST(ModelCheck, ImageArchitectureOfAGguf) {
    struct Case {
        const char* name;
        const char* declared;
        QStringList tensors;
        // Null stands for no architecture, here and in declared.
        const char* stored;
    };
    const QStringList klein = {"double_stream_modulation_img.lin.weight"};
    // Shares its first tensor with klein; the additional block 47 is what has to turn the answer
    // from flux2_klein into flux2.
    const QStringList flux2 = {"double_stream_modulation_img.lin.weight", "single_blocks.47.linear1.weight"};
    const QStringList flux3 = {"emb_in.image.weight", "txt_mode_blocks.0.q_proj.weight"};
    // These names settle nothing by themselves: the result is whatever was declared, in its own
    // letter case, or none.
    const QStringList flux = {"double_blocks.1", "single_blocks.1"};
    const Case cases[] = {
        {"FLUX declared, klein tensors", "FLUX", klein, "flux2_klein"},
        {"flux1 declared, flux2 tensors", "flux1-dev", flux2, "flux2"},
        {"none declared, flux3 tensors", nullptr, flux3, "flux3"},
        {"sdxl keeps its name", "sdxl", klein, "sdxl"},
        {"none declared, flux tensors", nullptr, flux, nullptr},
        {"declared case kept", "Flux", flux, "Flux"},
        {"nothing", nullptr, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GgufInfo info;
        if (c.declared) info.architecture = QString::fromUtf8(c.declared);
        info.tensorNames = c.tensors;
        EXPECT_EQ(ggufImageArchitecture(info), c.stored ? std::optional<QString>(c.stored) : std::nullopt);
    }
}

}  // namespace
}  // namespace vorblen
