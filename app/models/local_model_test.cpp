/*
 * Pins the ids and the stored JSON form of library entries, so that a change in hashing, path
 * resolution or field handling breaks a literal expected text. The id tests compare several
 * spellings of a path with fixed ids. The metadata tests start from a header built in memory or
 * from stored text and look at what is written back. The entry tests build on one minimal valid
 * record, to which each case adds fields. No model file is opened.
 */
#include "app/models/local_model.h"

#include <QDir>

#include <gtest/gtest.h>

#include "tests/support/gguf_writer.h"

namespace vorblen {
namespace {

TEST(ModelIds, WindowsFormKeepsTheIdsOfExistingLibraries) {
    struct Case {
        const char* path;
        const char* id;
    };
    // The last three rows spell the first path with capitals, with forward slashes and ".", and
    // with "sub\.." plus a doubled backslash, so they must share its id. In "m--4e4e..." the
    // second hyphen is the minus sign of the hash. In "m-0-254d..." the sign and 14 digits make 15
    // characters, so one "0" is put before the sign.
    const Case cases[] = {
        {R"(c:\models\a.gguf)", "m-6a9483c7021835c8"},
        {R"(c:\models\b.gguf)", "m-0bbedb14324a09d7"},                   // padded with one "0"
        {R"(c:\models\llama-3-8b-q4_k_m.gguf)", "m--4e4ec929381cd665"},  // top bit set
        {R"(c:\m\7.gguf)", "m-0-254d35c8301ef3"},                        // negative, 15 characters
        {R"(C:\Models\A.GGUF)", "m-6a9483c7021835c8"},
        {"c:/models/./a.gguf", "m-6a9483c7021835c8"},
        {R"(c:\models\sub\..\\a.gguf)", "m-6a9483c7021835c8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(modelIdForWindowsPath(QString::fromUtf8(c.path)), QLatin1String(c.id));
    }
    // The folder and the name join to "C:\Models\a.gguf", which lower-casing turns into the first
    // path of the table.
    EXPECT_EQ(modelIdForWindowsPath(QStringLiteral("a.gguf"), QStringLiteral(R"(C:\Models)")),
              QLatin1String("m-6a9483c7021835c8"));
}

TEST(ModelIds, SignedHexText) {
    // Only the top bit is set, so the magnitude is again 2^63: 16 digits, and the sign makes 17.
    EXPECT_EQ(signedHexText(uint64_t{1} << 63), QLatin1String("-8000000000000000"));  // 17 characters, not cut
    EXPECT_EQ(signedHexText(0), QLatin1String("0000000000000000"));
    // All bits set is -1 as a signed number: two characters, padded with 14 zeros.
    EXPECT_EQ(signedHexText(~uint64_t{0}), QLatin1String("00000000000000-1"));
}

TEST(ModelIds, LinuxFormKeepsLetterCase) {
    EXPECT_EQ(modelIdForPath(QStringLiteral("/m/A.gguf")), QLatin1String("m-2686f1ba5b7d8c1c"));
    EXPECT_EQ(modelIdForPath(QStringLiteral("/m/a.gguf")), QLatin1String("m-135627347046d17c"));
    struct Case {
        const char* name;
        QString path;
    };
    // Each spelling must reduce to "/m/a.gguf". In the second, "x" is kept until the ".." after it
    // removes it; in the third, ".." finds nothing to remove.
    const Case sameFile[] = {
        {"repeated slashes", QStringLiteral("//m///a.gguf")},
        {"dot segments", QStringLiteral("/m/./x/../a.gguf")},
        {"dot-dot at the root", QStringLiteral("/../m/a.gguf")},
    };
    for (const auto& c : sameFile) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(modelIdForPath(c.path), QLatin1String("m-135627347046d17c"));
    }
    // The expected id is computed, not written out, because the current folder depends on where
    // the test runs.
    EXPECT_EQ(modelIdForPath(QStringLiteral("a.gguf")),
              modelIdForPath(QDir::currentPath() + QStringLiteral("/a.gguf")));
    // The text form hashes UTF-8.
    EXPECT_NE(modelIdForPath(QStringLiteral("/m/\u00e9.gguf")), modelIdForPath(QStringLiteral("/m/e.gguf")));
}

TEST(ModelIds, ExternalIdsHashUrlAndNameAsGiven) {
    EXPECT_EQ(externalModelId(QStringLiteral("http://127.0.0.1:8080/v1"), QStringLiteral("qwen")),
              QLatin1String("x--1466fb450198e6f5"));
    // Only the case of "v1" differs. The URL is hashed without lower-casing, so the ids must
    // differ too.
    EXPECT_NE(externalModelId(QStringLiteral("http://127.0.0.1:8080/V1"), QStringLiteral("qwen")),
              externalModelId(QStringLiteral("http://127.0.0.1:8080/v1"), QStringLiteral("qwen")));
}

TEST(ModelMeta, FromHeader) {
    GgufInfo info;
    info.tensorCount = 1;
    info.architecture = QStringLiteral("llama");
    info.blockCount = 32;
    info.contextLength = 8192;
    info.sizeLabel = QStringLiteral("8B");
    info.fileType = 39;
    ModelMeta meta = ModelMeta::fromInfo(info);
    EXPECT_EQ(meta.kind, ModelKind::text);
    EXPECT_EQ(meta.blocks, 32);
    EXPECT_EQ(meta.ctx, 8192);
    EXPECT_TRUE(meta.nvfp4);
    EXPECT_FALSE(meta.lookup);
    EXPECT_EQ(meta.v, 2);
    // The text comparison also fixes the key order, which follows the order of assignments in
    // toJson. The expert counts were not set in the header and so do not appear.
    EXPECT_EQ(meta.toJson().dump(), R"({"kind":"text","blocks":32,"ctx":8192,"size_label":"8B","nvfp4":true,"v":2})");

    // The two signs of lookup tables are tried one at a time: first a length above 0 without the
    // flag, then the flag with a length of 0.
    info.embeddingLengthPerLayerInput = 256;
    EXPECT_TRUE(ModelMeta::fromInfo(info).lookup);
    info.embeddingLengthPerLayerInput = 0;
    info.hasLookupTables = true;
    EXPECT_TRUE(ModelMeta::fromInfo(info).lookup);
    // The same header is changed further from here on, so the steps build on each other. The
    // pooling type makes it an embedding model, and the image architecture set next wins although
    // the pooling type is still there.
    info.poolingType = 1;
    EXPECT_EQ(ModelMeta::fromInfo(info).kind, ModelKind::embedding);
    info.architecture = QStringLiteral("sdxl");
    EXPECT_EQ(ModelMeta::fromInfo(info).kind, ModelKind::image);
    // This header is neither image nor embedding, so it shows the fallback to text.
    info.architecture = QStringLiteral("clip");
    EXPECT_EQ(ModelMeta::fromInfo(info).kind, ModelKind::text);
}

TEST(ModelMeta, ReadsStoredFieldsLeniently) {
    struct Case {
        const char* name;
        const char* stored;
        const char* read;  // toJson of what was read, or "" for none
    };
    // In "bad numbers" the -1, the real 2048.0 and the text "8" vanish, 2 and 0 stay, and version
    // -3 falls back to 1. The size label has 33 characters, one more than is accepted.
    const Case cases[] = {
        {"not an object", "[]", ""},
        {"empty", "{}", R"({"kind":"text","v":1})"},
        {"without v", R"({"kind":"embedding","ctx":512})", R"({"kind":"embedding","ctx":512,"v":1})"},
        {"unknown kind", R"({"kind":"audio","v":2})", R"({"kind":"text","v":2})"},
        {"bad numbers", R"({"blocks":-1,"ctx":2048.0,"experts":"8","experts_used":2,"nextn":0,"v":-3})",
         R"({"kind":"text","experts_used":2,"nextn":0,"v":1})"},
        {"size label", R"({"size_label":"012345678901234567890123456789012"})", R"({"kind":"text","v":1})"},
        {"flags only when true", R"({"nvfp4":"yes","lookup":true,"v":2})", R"({"kind":"text","lookup":true,"v":2})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto meta = ModelMeta::fromJson(Json::parse(c.stored));
        if (!*c.read) {
            EXPECT_FALSE(meta);
            continue;
        }
        // ASSERT ends the test here if nothing was read, before the empty optional would be
        // dereferenced below.
        ASSERT_TRUE(meta);
        EXPECT_EQ(meta->toJson().dump(), c.read);
    }
}

// `extra` is pasted between the size and the closing brace, so it must begin with a comma.
Json record(const char* extra = "") {
    return Json::parse(std::string(R"({"id":"m-1","name":"a","path":"/m/a.gguf","source":"folder","size":12)") + extra +
                       "}");
}

TEST(LocalModel, DropsOnlyRecordsWithoutAValidIdentity) {
    struct Case {
        const char* name;
        Json stored;
        bool kept;
    };
    // A real 12.0 is not accepted as a size, even though its value is whole. The mmproj and arch
    // rows show the difference between null, which counts as absent, and a wrong type, which drops
    // an entry whose identity is fine.
    const Case cases[] = {
        {"valid", record(), true},
        {"size as a real", Json::parse(R"({"id":"m-1","name":"a","path":"/m/a.gguf","source":"folder","size":12.0})"),
         false},
        {"unknown source", Json::parse(R"({"id":"m-1","name":"a","path":"/m/a.gguf","source":"disk","size":12})"),
         false},
        {"id missing", Json::parse(R"({"name":"a","path":"/m/a.gguf","source":"folder","size":12})"), false},
        {"path a number", Json::parse(R"({"id":"m-1","name":"a","path":3,"source":"folder","size":12})"), false},
        {"mmproj null", record(R"(,"mmproj":null,"arch":"llama")"), true},
        {"mmproj a number", record(R"(,"mmproj":1)"), false},
        {"arch a list", record(R"(,"arch":["llama"])"), false},
        {"bad meta, load and image", record(R"(,"meta":7,"load":[],"image":"x","remote_vision":"yes")"), true},
        {"not an object", Json::array(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto model = LocalModel::fromJson(c.stored);
        EXPECT_EQ(model.has_value(), c.kept);
        // For this row being kept is not enough: each bad field must also have fallen back to its
        // default, and "yes" must not count as true.
        if (model && std::string(c.name) == "bad meta, load and image") {
            EXPECT_FALSE(model->meta);
            EXPECT_TRUE(model->load.isDefault());
            EXPECT_FALSE(model->imageSetup);
            EXPECT_FALSE(model->remoteVision);
        }
    }
}

TEST(LocalModel, WritesOnlyWhatIsSet) {
    LocalModel model = *LocalModel::fromJson(record());
    EXPECT_EQ(model.toJson().dump(), R"({"id":"m-1","name":"a","path":"/m/a.gguf","source":"folder","size":12})");

    const auto full = LocalModel::fromJson(
        record(R"(,"mmproj":"/m/mmproj.gguf","arch":"llama","meta":{"kind":"text","v":2},"load":{"ctx":4096},)"
               R"("image":{"mode":"full"},"remote_vision":true)"));
    ASSERT_TRUE(full);
    // The output is longer than the input because an image setup is written with its values filled
    // in: only the mode was stored, yet size, steps and cfg appear.
    EXPECT_EQ(
        full->toJson().dump(),
        R"({"id":"m-1","name":"a","path":"/m/a.gguf","source":"folder","size":12,"mmproj":"/m/mmproj.gguf",)"
        R"("arch":"llama","meta":{"kind":"text","v":2},"load":{"ctx":4096},"image":{"mode":"full","components":{},)"
        R"("width":512,"height":512,"steps":20,"cfg":7.0,"step_cache":false},"remote_vision":true})");
    // Reading the longer form back must give an equal entry, so the filled-in values change
    // nothing.
    EXPECT_EQ(LocalModel::fromJson(full->toJson()), full);
    // The projector path is what makes this true; the entry comes from a folder, so its remote
    // flag plays no part.
    EXPECT_TRUE(full->vision());

    LocalModel external = model;
    external.source = ModelSource::external;
    EXPECT_FALSE(external.vision());
    EXPECT_FALSE(external.toJson().contains("remote_vision"));
}

TEST(LocalModel, CopyReplacesOnlyWhatIsGiven) {
    const LocalModel model = *LocalModel::fromJson(record(R"(,"mmproj":"/m/p.gguf","arch":"llama")"));
    EXPECT_EQ(model.copyWith({}), model);
    // An explicit none clears the path, whereas leaving the field out keeps it, as the last check
    // of this test shows.
    EXPECT_EQ(model.copyWith({.projectorPath = std::nullopt}).projectorPath, std::nullopt);
    EXPECT_EQ(model.copyWith({.projectorPath = QStringLiteral("/m/q.gguf")}).projectorPath,
              QStringLiteral("/m/q.gguf"));
    const LocalModel copy = model.copyWith(
        {.architecture = QStringLiteral("qwen2"), .load = LoadOptions().copyWith({.contextSize = 8192})});
    EXPECT_EQ(copy.architecture, QStringLiteral("qwen2"));
    EXPECT_EQ(copy.load.contextSize, 8192);
    EXPECT_EQ(copy.projectorPath, model.projectorPath);
}

TEST(LocalModel, ImageDefaultsComeFromArchitectureAndName) {
    LocalModel model = *LocalModel::fromJson(record(R"(,"arch":"flux2_klein")"));
    // The name is set because the defaults are derived from it together with the architecture.
    model.name = QStringLiteral("Klein-Base");
    EXPECT_EQ(model.imageOrDefault().steps, 20);
    // From here on the entry has its own setup, which is returned in place of the defaults derived
    // from architecture and name.
    model.imageSetup = ImageSetup::defaultsFor(std::nullopt, std::nullopt);
    EXPECT_EQ(model.imageOrDefault().steps, 20);
    EXPECT_EQ(model.imageOrDefault().mode, ImageLoadMode::full);
}

}  // namespace
}  // namespace vorblen
