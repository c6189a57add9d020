/*
 * Runs the classifier over tables of tensor names and of hand-built safetensors bytes. The
 * safetensors cases go through the in-memory reader and then, written to a temporary file, through
 * the file reader, and both must give the same expected value. The task version is covered by
 * paths that cannot be read as files and by headers at the size limit and one byte past it.
 */
#include "app/models/image_architecture.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tests/support/gguf_writer.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

TEST(ImageArchitecture, RowTable) {
    struct Case {
        const char* name;
        QStringList tensors;
        const char* architecture;  // nullptr: none
    };
    // The mixed cases pin the row order: the flux3 names include double and single blocks, which
    // alone would be flux, and joint_blocks. together with conditioner.embedders.1 is sd3 because
    // that row is asked first. flux2 and flux2_klein differ by block 47, which exists from 48
    // single blocks on.
    const Case cases[] = {
        {"flux3",
         {"x.emb_in.image.weight", "txt_mode_blocks.0.q_proj.weight", "double_blocks.0", "single_blocks.0"},
         "flux3"},
        {"emb_in alone is no flux3", {"emb_in.image.weight"}, nullptr},
        {"flux2 with 48 single blocks",
         {"double_stream_modulation_img.lin.weight", "single_blocks.47.linear1.weight"},
         "flux2"},
        {"flux2_klein",
         {"model.double_stream_modulation_img.lin.weight", "single_blocks.19.linear1.weight"},
         "flux2_klein"},
        {"chroma", {"double_blocks.0.x", "single_blocks.0.x", "distilled_guidance_layer.in_proj"}, "chroma"},
        {"flux", {"double_blocks.0.x", "single_blocks.0.x"}, "flux"},
        {"double blocks alone", {"double_blocks.0.x"}, nullptr},
        {"sd3", {"model.diffusion_model.joint_blocks.0.x"}, "sd3"},
        {"qwen_image21", {"img_mlp.gate_layer.weight", "txt_in.weight"}, "qwen_image21"},
        {"qwen_image", {"txt_norm.weight", "img_in.weight", "transformer_blocks.0.x"}, "qwen_image"},
        {"sdxl by conditioner", {"conditioner.embedders.1.model"}, "sdxl"},
        {"sdxl by label embedding", {"model.diffusion_model.label_emb.0"}, "sdxl"},
        {"sd2", {"cond_stage_model.model.transformer.resblocks.0"}, "sd2"},
        {"sd1 by text encoder", {"cond_stage_model.transformer.text_model"}, "sd1"},
        {"sd1 by unet", {"model.diffusion_model.input_blocks.0.0.weight"}, "sd1"},
        {"earlier rows first", {"joint_blocks.0", "conditioner.embedders.1"}, "sd3"},
        {"a language model", {"token_embd.weight", "blk.0.attn_q.weight"}, nullptr},
        {"nothing", {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(imageArchitectureFromTensors(c.tensors),
                  c.architecture ? std::optional<QString>(c.architecture) : std::nullopt);
    }
}

std::string safetensors(const std::string& header, std::optional<uint64_t> declared = std::nullopt) {
    // The 16 zero bytes take the place of tensor data. A declared length overrides the real one;
    // to count as truncated it must exceed the header plus those 16 bytes.
    return test::leU64(declared.value_or(header.size())) + header + std::string(16, '\0');
}

// A header of exactly `length` bytes whose one tensor name is an sd3 one; blanks are the cheapest
// padding to parse.
std::string sd3HeaderOfLength(std::size_t length) {
    const std::string start = R"({"joint_blocks.0.x":{"dtype":"F16"})";
    // The blanks go before the closing brace, so the JSON is complete only when the last byte is
    // read. start has 35 characters, so length must be at least 36 or the unsigned subtraction
    // wraps.
    return start + std::string(length - start.size() - 1, ' ') + "}";
}

TEST(ImageArchitecture, SafetensorsFiles) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* architecture;
    };
    // The invalid JSON and the trailing text cases set a mark before the error comes and must
    // still give none. A declared 200 exceeds the 37 bytes that follow the length field, and
    // ~uint64_t{0} reads as -1. The case of length 2 passes the length check but has no names to
    // match.
    const Case cases[] = {
        {"sd3",
         safetensors(
             R"({"model.diffusion_model.joint_blocks.0.attn.qkv.weight":{"dtype":"F16","shape":[1],"data_offsets":[0,2]}})"),
         "sd3"},
        {"chroma", safetensors(R"({"double_blocks.0.a":{},"single_blocks.0.a":{},"distilled_guidance_layer.b":{}})"),
         "chroma"},
        {"flux", safetensors(R"({"double_blocks.0.a":{},"single_blocks.0.a":{}})"), "flux"},
        {"metadata key counts", safetensors(R"({"__metadata__":{"x":"y"},"joint_blocks.q":{}})"), "sd3"},
        {"nested keys do not", safetensors(R"({"__metadata__":{"joint_blocks.q":"x"}})"), nullptr},
        {"padded with spaces", safetensors(R"({"joint_blocks.q":{}}    )"), "sd3"},
        {"malformed UTF-8 in a key", safetensors("{\"\xff joint_blocks.q\":{}}"), "sd3"},
        {"length 1", safetensors("{", 1), nullptr},
        {"length 2", safetensors("{}"), nullptr},
        {"length 0", safetensors("", 0), nullptr},
        {"negative length", safetensors("{}", ~uint64_t{0}), nullptr},
        {"more declared than present", safetensors(R"({"joint_blocks.q":{}})", 200), nullptr},
        {"invalid JSON", safetensors(R"({"joint_blocks.q":})"), nullptr},
        {"trailing text", safetensors(R"({"joint_blocks.q":{}} x)"), nullptr},
        {"a list", safetensors(R"([{"joint_blocks.q":{}}])"), nullptr},
        {"a string", safetensors(R"("joint_blocks.q")"), nullptr},
        {"shorter than 8 bytes", "\x10\0\0", nullptr},
    };
    QTemporaryDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<QString> expected = c.architecture ? std::optional<QString>(c.architecture) : std::nullopt;
        // Converted by size, since the length field and the data hold zero bytes that would end a
        // C string.
        const QByteArray bytes = QByteArray::fromStdString(c.bytes);
        EXPECT_EQ(safetensorsImageArchitectureOfBytes(bytes), expected);
        const QString path = dir.filePath(QStringLiteral("m.safetensors"));
        QFile file(path);
        // The cases share one path, so Truncate removes what a longer earlier case left behind.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        // Closing flushes the buffered bytes before the reader opens the same path.
        file.close();
        EXPECT_EQ(safetensorsImageArchitectureNow(path), expected);
    }
    // A missing file, and below it a directory, must come back through the task as none and not as
    // an exception.
    EXPECT_EQ(test::runTask(safetensorsImageArchitecture(dir.filePath(QStringLiteral("missing.safetensors")))),
              std::nullopt);
    EXPECT_EQ(test::runTask(safetensorsImageArchitecture(dir.path())), std::nullopt);
}

TEST(ImageArchitecture, SafetensorsHeaderUpTo64MiB) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.safetensors"));
    // The limit is inclusive. Both headers are valid sd3 JSON and fully present in the file, so
    // the length alone decides the second case.
    for (const std::size_t length : {std::size_t{67'108'864}, std::size_t{67'108'865}}) {
        SCOPED_TRACE(length);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray::fromStdString(safetensors(sd3HeaderOfLength(length))));
        file.close();
        const auto expected = length == 67'108'864 ? std::optional<QString>(QStringLiteral("sd3")) : std::nullopt;
        EXPECT_EQ(test::runTask(safetensorsImageArchitecture(path)), expected);
    }
}

}  // namespace
}  // namespace vorblen
