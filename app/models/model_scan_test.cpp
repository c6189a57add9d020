/*
 * Checks how folders are searched for GGUF models: what is listed, under which name, and how deep
 * and how far a walk goes. Most scans run over a real tree that the fixture builds in a temporary
 * folder from small generated files, and the results are looked up by model name. The choice of a
 * projector and the folders taken from the environment are tested from tables of cases, without
 * files. The walk also accepts a made-up lister, so a listing can break midway or run past the
 * entry limit without a matching tree on disk.
 */
#include "app/models/model_scan.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/models/model_file.h"
#include "tests/support/gguf_writer.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using test::GgufWriter;

GgufWriter scanModel(const char* architecture = "llama") {
    GgufWriter w;
    // The context key carries the architecture as its prefix, so "qwen2" writes
    // qwen2.context_length. The 4096 comes back as meta->ctx in the folder test.
    w.text("general.architecture", architecture)
        .u32(std::string(architecture) + ".context_length", 4096)
        .tensor("token_embd.weight");
    return w;
}

// The header marks this as a projector, whatever the file is called. The store test relies on
// that, since blobs there have no telling name.
GgufWriter scanProjector() {
    return GgufWriter()
        .text("general.architecture", "clip")
        .text("general.type", "mmproj")
        .tensor("v.patch_embd.weight");
}

// GoogleTest makes a new fixture object for each test, so each one starts with an empty folder,
// which QTemporaryDir removes when the object is destroyed.
class Tree : public ::testing::Test {
protected:
    QString root() const { return m_dir.path(); }
    // Takes relative paths only: QTemporaryDir::filePath answers an empty string for an absolute
    // one.
    QString path(const QString& relative) const { return m_dir.filePath(relative); }
    // Creates the parent folders first, so a test can name a deep path directly, and answers the
    // full path for later comparisons.
    QString write(const QString& relative, const GgufWriter& writer = scanModel()) {
        const QString file = path(relative);
        QDir().mkpath(QFileInfo(file).path());
        writer.writeTo(file.toStdString());
        return file;
    }
    QString writeText(const QString& relative, const QByteArray& text) {
        const QString file = path(relative);
        QDir().mkpath(QFileInfo(file).path());
        QFile out(file);
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void. The text
        // reaches the disk when out is destroyed on return.
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(text);
        return file;
    }
    QTemporaryDir m_dir;
};

// Sorted, so expectations don't depend on the order of the walk. Duplicates stay in, so a model
// that was found twice fails the comparison.
QStringList names(const std::vector<LocalModel>& models) {
    QStringList out;
    for (const auto& m : models) out.append(m.name);
    out.sort();
    return out;
}

// The pointer leads into the caller's vector and holds only while that vector lives unchanged, so
// don't pass a temporary and keep the answer. Null means no such name.
const LocalModel* named(const std::vector<LocalModel>& models, const QString& name) {
    const auto it = std::find_if(models.begin(), models.end(), [&](const LocalModel& m) { return m.name == name; });
    return it == models.end() ? nullptr : &*it;
}

TEST_F(Tree, FolderScanGoesFiveLevelsDown) {
    write("top.gguf");
    // Folder 5 is the fifth below the root and is still searched; six.gguf sits in a sixth and
    // must be missing.
    write("1/2/3/4/5/five.gguf");
    write("1/2/3/4/5/6/six.gguf");
    write("1/mmproj-top.gguf", scanProjector());  // a projector is no model
    write("1/vocab.gguf", GgufWriter().text("general.architecture", "llama"));
    writeText("1/notes.txt", "x");
    const auto models = test::runTask(scanFolder(root()));
    EXPECT_EQ(names(models), (QStringList{"five", "top"}));
    const LocalModel* five = named(models, QStringLiteral("five"));
    ASSERT_TRUE(five);
    EXPECT_EQ(five->path, path("1/2/3/4/5/five.gguf"));
    EXPECT_EQ(five->id, modelIdForPath(five->path));
    EXPECT_EQ(five->source, ModelSource::folder);
    EXPECT_EQ(five->size, QFileInfo(five->path).size());
    EXPECT_EQ(five->architecture, QStringLiteral("llama"));
    ASSERT_TRUE(five->meta);
    EXPECT_EQ(five->meta->ctx, 4096);
    EXPECT_TRUE(five->load.isDefault());
    EXPECT_FALSE(five->imageSetup);
    EXPECT_FALSE(five->projectorPath);
}

TEST_F(Tree, LmStudioScanGoesThreeLevelsDown) {
    write("publisher/model/q4.gguf");
    write("publisher/model/variant/three.gguf");
    // Folder variant is the third level below the root and still counts, deeper is the fourth and
    // does not.
    write("publisher/model/variant/deeper/four.gguf");
    const auto models = test::runTask(scanGguf(root(), kLmStudioScanDepth, ModelSource::lmStudio));
    EXPECT_EQ(names(models), (QStringList{"q4", "three"}));
    for (const auto& m : models) EXPECT_EQ(m.source, ModelSource::lmStudio);
    // A root that doesn't exist gives an empty list instead of an error.
    EXPECT_TRUE(test::runTask(scanGguf(path("absent"), 4, ModelSource::lmStudio)).empty());
}

// Each lettered folder is one pairing case, since a projector is sought beside its model. In a,
// both names share "llama-3-8b-", which includes the size. In b, they part at 7b against 3b, so
// even a lone projector is not taken. In c, the projector's name says nothing about a model and it
// is the only one there, so it is taken.
TEST_F(Tree, PairsModelsWithTheirProjectors) {
    write("a/llama-3-8b-instruct-q4_k_m.gguf");
    write("a/mmproj-llama-3-8b-f16.gguf", scanProjector());
    write("b/qwen2.5-vl-7b-q4.gguf");
    write("b/mmproj-qwen2.5-vl-3b.gguf", scanProjector());
    write("c/model-q4.gguf");
    write("c/mmproj.gguf", scanProjector());
    write("d/gemma-2b.gguf");
    write("d/mmproj-gemma-2b.gguf", scanModel("gemma"));  // named so, but no projector: neither model nor candidate
    // The extension is matched without regard to case and taken off the name, so this one is
    // listed as "model".
    write("e/model.GGUF");
    const auto models = test::runTask(scanFolder(root()));
    EXPECT_EQ(names(models),
              (QStringList{"gemma-2b", "llama-3-8b-instruct-q4_k_m", "model", "model-q4", "qwen2.5-vl-7b-q4"}));
    EXPECT_EQ(named(models, "llama-3-8b-instruct-q4_k_m")->projectorPath, path("a/mmproj-llama-3-8b-f16.gguf"));
    EXPECT_FALSE(named(models, "qwen2.5-vl-7b-q4")->projectorPath);
    EXPECT_EQ(named(models, "model-q4")->projectorPath, path("c/mmproj.gguf"));
    EXPECT_FALSE(named(models, "gemma-2b")->projectorPath);
    EXPECT_TRUE(named(models, "model")->vision() == false);

    // Full paths come back, and the header decides: folder d has a file named mmproj but yields
    // none, and an absent folder yields an empty list.
    EXPECT_EQ(test::runTask(projectorsIn(path("a"))), QStringList{path("a/mmproj-llama-3-8b-f16.gguf")});
    EXPECT_TRUE(test::runTask(projectorsIn(path("d"))).isEmpty());
    EXPECT_TRUE(test::runTask(projectorsIn(path("absent"))).isEmpty());
}

// Works on names alone; nothing under /m has to exist.
TEST(PickProjector, ChoosesOnlyAClearMatch) {
    struct Case {
        const char* name;
        const char* model;
        QStringList candidates;
        // Null stands for "no projector picked" and becomes nullopt in the comparison.
        const char* picked;
    };
    // The longest start shared with the model wins, with mmproj set aside. For llava-7b-q4, the
    // f16 and f32 candidates both share the 9 characters of "llava-7b-", a tie that picks nothing,
    // while q8 shares 10 with "llava-7b-q" and beats f16. Letter case is ignored. A candidate
    // without a size in its name is taken only when it is alone, so two of them give nothing.
    const Case cases[] = {
        {"marked prefix",
         "/m/llama-3-8b-instruct-q4_k_m.gguf",
         {"/m/mmproj-llama-3-8b-f16.gguf"},
         "/m/mmproj-llama-3-8b-f16.gguf"},
        {"prefix without marker, lone marked candidate",
         "/m/qwen2.5-vl-7b-q4.gguf",
         {"/m/mmproj-qwen2.5-vl-3b.gguf"},
         nullptr},
        {"lone unmarked candidate", "/m/model-q4.gguf", {"/m/mmproj.gguf"}, "/m/mmproj.gguf"},
        {"tie", "/m/llava-7b-q4.gguf", {"/m/mmproj-llava-7b-f16.gguf", "/m/mmproj-llava-7b-f32.gguf"}, nullptr},
        {"longer prefix wins",
         "/m/llava-7b-q4.gguf",
         {"/m/mmproj-llava-7b-f16.gguf", "/m/mmproj-llava-7b-q8.gguf"},
         "/m/mmproj-llava-7b-q8.gguf"},
        {"decimal marker", "/m/qwen2-1.5b-q4.gguf", {"/m/qwen2-1.5b-mmproj-f16.gguf"}, "/m/qwen2-1.5b-mmproj-f16.gguf"},
        {"case and suffix word",
         "/m/Gemma-3-4B-it.gguf",
         {"/m/gemma-3-4b-it.MMPROJ.gguf", "/m/mmproj-other.gguf"},
         "/m/gemma-3-4b-it.MMPROJ.gguf"},
        {"mmproj inside a word stays", "/m/x-7b.gguf", {"/m/x-7bmmprojx.gguf"}, "/m/x-7bmmprojx.gguf"},
        {"no candidates", "/m/a-7b.gguf", {}, nullptr},
        {"two unmarked", "/m/model.gguf", {"/m/mmproj-a.gguf", "/m/mmproj-b.gguf"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pickProjector(QString::fromUtf8(c.model), c.candidates),
                  c.picked ? std::optional<QString>(c.picked) : std::nullopt);
    }
}

// Joins ready-made JSON objects, so each entry must already be valid JSON, as layer() makes them.
QByteArray manifest(const QStringList& layers) {
    return QStringLiteral(R"({"schemaVersion":2,"layers":[%1]})").arg(layers.join(u',')).toUtf8();
}

// The texts go in unescaped, so they must not contain quotes. The size is 1 for every layer and
// doesn't match the blobs, yet the store test expects these models to be listed.
QString layer(const char* mediaType, const QString& digest) {
    return QStringLiteral(R"({"mediaType":"%1","digest":"%2","size":1})").arg(QLatin1String(mediaType), digest);
}

constexpr const char* kModel = "application/vnd.ollama.image.model";
constexpr const char* kProjector = "application/vnd.ollama.image.projector";

// A SHA-256 digest has 64 hex digits; repeating one character gives each blob a valid name that is
// easy to tell apart.
QString hex(char c) {
    return QString(64, QLatin1Char(c));
}

TEST_F(Tree, OllamaStore) {
    write("store/blobs/sha256-" + hex('a'));
    write("store/blobs/sha256-" + hex('b'), scanProjector());
    write("store/blobs/sha256-" + hex('c'), scanModel("qwen2"));
    write("store/blobs/sha256-" + hex('d'), scanModel("qwen2"));  // a "projector" that is none
    write("store/blobs/sha256-" + hex('e'), GgufWriter().text("general.architecture", "llama"));
    const QString m = QStringLiteral("store/manifests/registry.ollama.ai/");
    // The license layer is passed over and the first model layer wins, so blob a is used and not
    // c. The library/ part is dropped from the name, which leaves llama3:8b.
    writeText(m + "library/llama3/8b",
              manifest({layer("application/vnd.ollama.image.license", "sha256:" + hex('f')),
                        layer(kModel, "sha256:" + hex('a')), layer(kProjector, "sha256:" + hex('b')),
                        layer(kModel, "sha256:" + hex('c'))}));
    // A digest written with a dash is accepted like one with a colon. Blob d has no projector
    // header, so the model is listed without a projector.
    writeText(m + "someone/tool/latest",
              manifest({layer(kModel, "sha256-" + hex('c')), layer(kProjector, "sha256:" + hex('d'))}));
    // The accepted manifests lie three parts below the registry folder. This one has two and the
    // next one five, so neither is read as a model.
    writeText(m + "library/three", manifest({layer(kModel, "sha256:" + hex('a'))}));
    writeText(m + "a/b/c/d/five", manifest({layer(kModel, "sha256:" + hex('a'))}));
    // From here on each manifest has one defect: upper-case digits, a blob without tensors, a
    // missing blob, cut-off JSON, layers that are no array. Each must drop out alone, without
    // ending the scan for the others.
    writeText(m + "library/upper/latest", manifest({layer(kModel, "sha256:" + hex('A'))}));
    writeText(m + "library/vocab/latest", manifest({layer(kModel, "sha256:" + hex('e'))}));
    writeText(m + "library/noblob/latest", manifest({layer(kModel, "sha256:" + hex('9'))}));
    writeText(m + "library/broken/latest", "{\"layers\": [");
    writeText(m + "library/nolayers/latest", R"({"layers": {}})");
    QByteArray big = manifest({layer(kModel, "sha256:" + hex('a'))});
    // Trailing spaces keep the JSON valid, so size alone can rule it out: 1,048,577 bytes is one
    // more than 1 MiB.
    big.append(1'048'577 - big.size(), ' ');
    writeText(m + "library/big/latest", big);

    const auto models = test::runTask(scanFolder(path("store")));
    EXPECT_EQ(names(models), (QStringList{"llama3:8b", "someone/tool:latest"}));
    const LocalModel* llama = named(models, "llama3:8b");
    ASSERT_TRUE(llama);
    // The model's path is the blob, not the manifest, and the id is made from that path.
    EXPECT_EQ(llama->path, path("store/blobs/sha256-" + hex('a')));
    EXPECT_EQ(llama->id, modelIdForPath(llama->path));
    EXPECT_EQ(llama->source, ModelSource::ollama);
    EXPECT_EQ(llama->architecture, QStringLiteral("llama"));
    EXPECT_EQ(llama->projectorPath, path("store/blobs/sha256-" + hex('b')));
    const LocalModel* tool = named(models, "someone/tool:latest");
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->architecture, QStringLiteral("qwen2"));
    EXPECT_FALSE(tool->projectorPath);

    // A store one level down is found too; one without blobs is an ordinary folder.
    EXPECT_EQ(names(test::runTask(scanFolder(root()))), QStringList());
    // Scanned from its parent, the store gave nothing while its folder was called store. Renamed
    // to models, the same content is found. The folder ai must exist before the rename.
    QDir().mkpath(path("ai"));
    ASSERT_TRUE(QDir().rename(path("store"), path("ai/models")));
    EXPECT_EQ(names(test::runTask(scanFolder(path("ai")))), (QStringList{"llama3:8b", "someone/tool:latest"}));
    // Without blobs the manifests no longer name models, and the stray file in their folder is
    // picked up like one in an ordinary folder.
    QDir(path("ai/models/blobs")).removeRecursively();
    write("ai/models/manifests/stray.gguf");
    EXPECT_EQ(names(test::runTask(scanFolder(path("ai")))), QStringList{"stray"});
    EXPECT_TRUE(test::runTask(scanOllama(path("nothing"))).empty());
}

TEST_F(Tree, WalkNeverFollowsLinks) {
    write("real/a.gguf");
    // Lies beside the temporary folder, outside what the fixture deletes, so the test removes it
    // itself. The folder's own unique name keeps parallel runs apart.
    const QString outside = write("../outside-" + QFileInfo(root()).fileName() + ".gguf");
    // Three traps: a link back to the root that would make the walk go round, a link to a valid
    // model outside, and a second way into real, which would list a twice.
    ASSERT_EQ(::symlink(root().toUtf8().constData(), path("real/loop").toUtf8().constData()), 0);
    ASSERT_EQ(::symlink(outside.toUtf8().constData(), path("real/link.gguf").toUtf8().constData()), 0);
    ASSERT_EQ(::symlink(path("real").toUtf8().constData(), path("again").toUtf8().constData()), 0);
    const auto models = test::runTask(scanFolder(root()));
    QFile::remove(outside);
    EXPECT_EQ(names(models), QStringList{"a"});
}

TEST_F(Tree, AFolderThatFailsToListIsSkipped) {
    write("good/a.gguf");
    write("bad/b.gguf");
    write("bad/c.gguf");
    write("bad/sub/d.gguf");
    const FolderLister real = directoryLister();
    // The listing of "bad" breaks after its first entry, as an unreadable folder would for a user.
    const FolderLister failing = [real](const std::filesystem::path& folder,
                                        const std::function<bool(const FolderEntry&)>& onEntry) {
        // Other folders go to the real lister, so the failure stays confined to bad.
        if (folder.filename() != "bad") return real(folder, onEntry);
        std::vector<FolderEntry> entries;
        real(folder, [&](const FolderEntry& e) {
            entries.push_back(e);
            return true;
        });
        // Directory order is not fixed; sorting makes b.gguf the one entry handed over before the
        // failure.
        std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.path < y.path; });
        onEntry(entries.front());  // bad/b.gguf
        throw FileSystemError(QStringLiteral("Directory listing failed"), fromFsPath(folder));
    };
    // What was listed before the break is kept: b stays, c and sub/d are lost, and the neighbour
    // good is still walked. The second scan shows that all four are found with the default lister.
    EXPECT_EQ(names(test::runTask(scanFolder(root(), failing))), (QStringList{"a", "b"}));
    EXPECT_EQ(names(test::runTask(scanFolder(root()))), (QStringList{"a", "b", "c", "d"}));
}

// Makes an empty file. A failed ASSERT here ends this function, not the test that called it.
void touch(const std::string& path) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
}

// root: a.gguf and big/; big: filler files and sub/; sub: b.gguf. The root's two entries and big's
// entries make 200,000 exactly; b.gguf is entry 200,001 and lies past the limit.
TEST_F(Tree, WalkStopsAfter200000Entries) {
    write("a.gguf");
    // Also creates the folder big, which touch() needs, as it makes no folders itself.
    write("big/sub/b.gguf");
    const std::string big = path("big").toStdString();
    // The fillers don't end in .gguf, so they just use up entries. As big's listing ends exactly
    // on the limit, sub is seen wherever the directory order puts it.
    for (qint64 i = 0; i < kMaxListedEntries - 3; ++i) touch(big + "/f" + std::to_string(i));
    // A hang guard only: 200,000 entries take long on a loaded two-core machine under the sanitizers.
    EXPECT_EQ(names(test::runTask(scanFolder(root()), std::chrono::minutes(5))), QStringList{"a"});
}

// The same shape without the file system: where the limit falls, and the order of the walk.
TEST(FolderWalk, CountsEveryListedEntry) {
    using Type = FolderEntry::Type;
    const auto lister = [](qint64 fillers) -> FolderLister {
        // Holds fillers by value, since the lister outlives the call that made it.
        return [fillers](const std::filesystem::path& folder, const std::function<bool(const FolderEntry&)>& onEntry) {
            // Passes on the answer of onEntry: false asks the lister to stop, and the && chains
            // below then give nothing more.
            const auto give = [&](const char* name, Type type) { return onEntry({folder / name, type}); };
            if (folder == "/r") {
                give("a.gguf", Type::file) && give("big", Type::folder) && give("small", Type::folder);
            } else if (folder == "/r/big") {
                for (qint64 i = 0; i < fillers; ++i) {
                    if (!give("f", Type::file)) return;
                }
                give("sub", Type::folder);
            } else if (folder == "/r/big/sub") {
                // A link counts as an entry but is not reported, although its name ends in .gguf.
                give("b.gguf", Type::file) && give("link.gguf", Type::other);
            } else if (folder == "/r/small") {
                give("c.GGUF", Type::file);
            }
        };
    };
    // Joins the files in the order the folders come back, unsorted, so these expectations fix the
    // walk's order too.
    const auto walk = [&](qint64 fillers) {
        QStringList files;
        for (const auto& folder : ggufByFolder(QStringLiteral("/r"), 6, lister(fillers))) files += folder.files;
        return files;
    };
    // Root 3 entries, small 1 (listed first: the last pushed), big fillers + 1, sub 2.
    EXPECT_EQ(walk(10), (QStringList{"/r/a.gguf", "/r/small/c.GGUF", "/r/big/sub/b.gguf"}));
    // 199,993 fillers make 3 + 1 + 199,994 + 2 = 200,000 entries, so the last one, link.gguf,
    // still fits.
    EXPECT_EQ(walk(kMaxListedEntries - 3 - 1 - 1 - 2),
              (QStringList{"/r/a.gguf", "/r/small/c.GGUF", "/r/big/sub/b.gguf"}));
    // One filler more pushes out link.gguf, which is not reported anyway, so the result is the
    // same.
    EXPECT_EQ(walk(kMaxListedEntries - 3 - 1 - 1 - 1),
              (QStringList{"/r/a.gguf", "/r/small/c.GGUF", "/r/big/sub/b.gguf"}));
    // Now sub is entry 200,000 and b.gguf would be the next one, so it is lost.
    EXPECT_EQ(walk(kMaxListedEntries - 3 - 1 - 1), (QStringList{"/r/a.gguf", "/r/small/c.GGUF"}));
    // The limit falls among the fillers, so sub itself is never reached.
    EXPECT_EQ(walk(kMaxListedEntries), (QStringList{"/r/a.gguf", "/r/small/c.GGUF"}));
}

// The environment is passed in as a map, so the cases don't touch the variables of the running
// process.
TEST(ModelFolders, FromTheEnvironment) {
    struct Case {
        const char* name;
        Environment environment;
        std::optional<QString> ollama;
        QStringList lmStudio;
    };
    // USERPROFILE comes before HOME, and an empty value counts as none. OLLAMA_MODELS replaces the
    // Ollama folder alone and works without a home. If it is blank it is ignored, otherwise its
    // spaces are kept. A slash at the end of the home is not doubled.
    const Case cases[] = {
        {"USERPROFILE first",
         {{"USERPROFILE", "/win"}, {"HOME", "/home/u"}},
         "/win/.ollama/models",
         {"/win/.lmstudio/models", "/win/.cache/lm-studio/models"}},
        {"HOME",
         {{"HOME", "/home/u/"}},
         "/home/u/.ollama/models",
         {"/home/u/.lmstudio/models", "/home/u/.cache/lm-studio/models"}},
        {"OLLAMA_MODELS untrimmed",
         {{"HOME", "/home/u"}, {"OLLAMA_MODELS", " /data/ollama "}},
         " /data/ollama ",
         {"/home/u/.lmstudio/models", "/home/u/.cache/lm-studio/models"}},
        {"OLLAMA_MODELS blank",
         {{"HOME", "/home/u"}, {"OLLAMA_MODELS", "  "}},
         "/home/u/.ollama/models",
         {"/home/u/.lmstudio/models", "/home/u/.cache/lm-studio/models"}},
        {"OLLAMA_MODELS without a home", {{"OLLAMA_MODELS", "/data/ollama"}}, "/data/ollama", {}},
        {"no home", {{"OLLAMA_MODELS", " "}}, std::nullopt, {}},
        {"empty home", {{"USERPROFILE", ""}, {"HOME", ""}}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ollamaFolder(c.environment), c.ollama);
        EXPECT_EQ(lmStudioFolders(c.environment), c.lmStudio);
    }
    // Reads the real environment, so the test has to be started with this variable set to 1.
    EXPECT_EQ(processEnvironment().value(QStringLiteral("VORBLEN_TEST_HARNESS")), QStringLiteral("1"));
}

}  // namespace
}  // namespace vorblen
