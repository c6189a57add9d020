/*
 * Runs the engine store against real folders and archives in a temporary directory. StoreFixture
 * supplies a fresh tree with a store, the release helpers describe typical archives, and snapshot
 * turns a tree into sorted text lines so that one comparison covers names, types, modes and
 * contents. The tests install, list and remove through the public coroutines, driven to completion
 * by runTask, and then compare the tree with the expected lines or with its state before the call.
 * Modes appear in decimal in those lines: 420 is 0644, 493 is 0755 and 511 is 0777.
 */
#include "app/engine/engine_store.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "app/core/errors.h"
#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"
#include "tests/support/tar_writer.h"
#include "tests/support/zip_writer.h"

namespace vorblen {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;
using test::runTask;
using test::TarEntrySpec;
using test::ZipEntrySpec;

// A file that cannot be opened reads as empty text, without an error.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates missing parent folders and replaces earlier content. The stream is a temporary, so the
// file is closed and complete when the function returns.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The mask keeps the setuid, setgid and sticky bits, so one that survives an installation shows up
// in the number. A link reports its own mode, and a missing path gives -1.
int modeOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// Every path under root (links not followed) with its type, mode and contents, skipping `skip`.
std::vector<std::string> snapshot(const fs::path& root, const fs::path& skip = {}) {
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& path = it->path();
        if (!skip.empty() && path == skip) {
            // Without this the iterator would still descend into a skipped folder and list its
            // contents.
            it.disable_recursion_pending();
            continue;
        }
        std::string line = path.lexically_relative(root).string() + " " + std::to_string(modeOf(path)) + " ";
        // Asked first because is_regular_file follows links: a link to a file would otherwise be
        // recorded as a copy of that file.
        if (it->is_symlink()) {
            line += "-> " + fs::read_symlink(path).string();
        } else if (it->is_regular_file()) {
            line += readText(path);
        } else {
            line += "dir";
        }
        lines.push_back(line);
    }
    // Directory iteration has no defined order, so lines are sorted before anything is compared
    // with them.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Backend and build number together make the folder name, "vulkan-b13000" by default. Tests that
// need two builds side by side pass different numbers.
EnginePackage vulkanPackage(int build = 13000) {
    return EnginePackage{EngineBackend::Vulkan, build, QStringLiteral("1.2.3"), {}};
}

// Turns an installation into text that can be compared, "ok" or the error's message. An exception
// that is not an AppError passes through and fails the test.
std::string outcome(EngineStore& store, const EnginePackage& package, const QStringList& archives) {
    try {
        runTask(store.install(package, archives));
        return "ok";
    } catch (const AppError& e) {
        return e.message().toStdString();
    }
}

// The members are initialised from one another in declaration order: root needs dir, engines needs
// root and store needs engines. The engines folder is not created here, so a first installation
// has to create it and its parent. Archives lie beside the data folder, under the same root.
struct StoreFixture {
    QTemporaryDir dir;
    fs::path root = fs::path(dir.path().toStdString());
    fs::path engines = root / "data" / "engines";
    fs::path archives = root / "archives";
    EngineStore store{QString::fromStdString(engines.string())};

    // Packs the entries and returns the archive's path as the store expects it. writeText creates
    // the archives folder when needed.
    QString zip(const std::string& name, const std::vector<ZipEntrySpec>& entries) const {
        writeText(archives / name, test::buildZip(entries));
        return QString::fromStdString((archives / name).string());
    }
    // The tar helper is given the path directly, so the folder is created here first.
    QString tar(const std::string& name, const std::vector<TarEntrySpec>& entries) const {
        fs::create_directories(archives);
        test::writeTarGz(archives / name, entries);
        return QString::fromStdString((archives / name).string());
    }
};

// A release archive's contents: the server, a library and its link, a licence, a readme and a
// nested file, under the one top folder the release puts them in (or at the top).
std::vector<TarEntrySpec> releaseTar(const std::string& top, const std::string& server = "server v1") {
    // The readme and the nested library are there to be left out. "libnested.so" has an accepted
    // ending, so only its depth can be the reason it is missing afterwards.
    return {{.name = top + "/", .type = "dir"},
            {.name = top + "/llama-server", .data = server, .mode = 0755},
            {.name = top + "/libllama.so.0", .data = "library"},
            {.name = top + "/libllama.so", .type = "symlink", .link = "libllama.so.0"},
            {.name = top + "/LICENSE", .data = "licence"},
            {.name = top + "/README.md", .data = "readme"},
            {.name = top + "/docs/libnested.so", .data = "nested"}};
}

// Takes the prefix with its slash, or an empty one for files at the top, whereas releaseTar takes
// the bare folder name. Compressed and stored entries are mixed so that both are read. There is no
// link entry, because the store writes a ZIP's link as a plain file.
std::vector<ZipEntrySpec> releaseZip(const std::string& prefix, const std::string& server = "server v1") {
    return {{.name = prefix + "llama-server", .data = server, .deflate = true, .unixMode = 0100755},
            {.name = prefix + "libllama.so.0", .data = "library", .deflate = true},
            {.name = prefix + "LICENSE", .data = "licence"},
            {.name = prefix + "README.md", .data = "readme"},
            {.name = prefix + "docs/libnested.so", .data = "nested"}};
}

TEST(KeepEngineFile, KeepsTheTopLevelServerLibrariesAndLicences) {
    struct Case {
        const char* name;
        bool kept;
    };
    // Upper and mixed case must be accepted like lower case. "llama-server.exe" fails because the
    // program's name has to match as a whole, and names with a slash fail whatever their last part
    // is.
    const Case cases[] = {
        {"llama-server", true},      {"LLAMA-SERVER", true},
        {"libllama.so", true},       {"libggml-base.so.0.9.1", true},
        {"LIBFOO.SO", true},         {"LICENSE", true},
        {"license-curl.txt", true},  {"Licenses.md", true},
        {"README.md", false},        {"llama-cli", false},
        {"llama-server.exe", false}, {"libfoo.sox", false},
        {"bin/llama-server", false}, {"lib/libllama.so", false},
        {"docs/LICENSE", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keepEngineFile(QString::fromLatin1(c.name)), c.kept);
    }
}

TEST(EngineStore, InstallsTheServerItsLibrariesAndLicencesFromEitherArchive) {
    struct Case {
        const char* name;
        bool tar;
        std::string top;  // empty: the files lie at the archive's top
    };
    // The tar rows name the folder without a slash and the ZIP row with one, as the two release
    // helpers expect.
    const Case cases[] = {
        {"tar.gz with its top folder lifted", true, "llama-b13000"},
        {"tar.gz without a top folder", true, ""},
        {"zip with its top folder lifted", false, "build/"},
        {"zip without a top folder", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        std::vector<TarEntrySpec> tarEntries = releaseTar(c.top.empty() ? "x" : c.top);
        if (c.top.empty()) {
            // The entry for the folder itself is "x/" and would be left with an empty name, so it
            // is removed before the others are shortened.
            tarEntries.erase(tarEntries.begin());  // no folder entry
            for (auto& entry : tarEntries) entry.name = entry.name.substr(2);
        }
        const QString archive = c.tar ? f.tar("engine.tar.gz", tarEntries) : f.zip("engine.zip", releaseZip(c.top));
        const InstalledEngine engine = runTask(f.store.install(vulkanPackage(), {archive}));

        const fs::path folder = f.engines / "vulkan-b13000";
        EXPECT_EQ(engine.dir.toStdString(), folder.string());
        EXPECT_EQ(engine.id(), QStringLiteral("vulkan-b13000"));
        EXPECT_EQ(engine.version, QStringLiteral("1.2.3"));
        EXPECT_FALSE(engine.shipped);
        EXPECT_EQ(engine.exePath, std::nullopt);
        // Listed in the order snapshot sorts them, by byte value: capitals come before small
        // letters. The info file's text must match down to its indentation and key order.
        std::vector<std::string> expected = {
            "LICENSE 420 licence",
            "engine.json 420 " + ordered_json{{"backend", "vulkan"}, {"build", 13000}, {"version", "1.2.3"}}.dump(2),
            "libllama.so.0 420 library",
            "llama-server 493 server v1",
        };
        // Only the tar carries the link. Position 2 keeps the list sorted, because the space after
        // "libllama.so" sorts before the dot in "libllama.so.0".
        if (c.tar) expected.insert(expected.begin() + 2, "libllama.so 511 -> libllama.so.0");
        EXPECT_EQ(snapshot(folder), expected);
        // Looks at the whole engines folder, so a temporary folder left beside the build would
        // fail the test. The lines are sorted again because the prefix and the added folder line
        // change what is compared.
        EXPECT_EQ(snapshot(f.engines), [&] {
            std::vector<std::string> all = {"vulkan-b13000 493 dir"};
            for (const auto& line : expected) all.push_back("vulkan-b13000/" + line);
            std::sort(all.begin(), all.end());
            return all;
        }());
    }
}

TEST(EngineStore, LiftsATopFolderOnlyWhenEveryFileSharesIt) {
    StoreFixture f;
    // The first files suggest a top folder; a later top-level file disproves it.
    const QString archive = f.tar("mixed.tar.gz", {{.name = "llama-b1/libfirst.so", .data = "first"},
                                                   {.name = "llama-b1/llama-server", .data = "nested"},
                                                   {.name = "llama-server", .data = "top", .mode = 0755},
                                                   {.name = "LICENSE", .data = "licence"}});
    // The two entries under "llama-b1" are accepted at first. The top-level "llama-server" then
    // ends the lifting, their folder is deleted from staging, and the installed server is the one
    // that says "top".
    runTask(f.store.install(vulkanPackage(), {archive}));
    // The info file is skipped here because the test is about which archive entries survive.
    EXPECT_EQ(snapshot(f.engines / "vulkan-b13000", f.engines / "vulkan-b13000" / "engine.json"),
              (std::vector<std::string>{"LICENSE 420 licence", "llama-server 493 top"}));
}

TEST(EngineStore, ALaterArchiveAddsToAndOverwritesAnEarlierOne) {
    StoreFixture f;
    // The first archive is flat and the second has a top folder, so the test also shows that
    // lifting is decided for each archive separately.
    const QString first =
        f.zip("first.zip", {{.name = "llama-server", .data = "old"}, {.name = "libkeep.so", .data = "keep"}});
    const QString second = f.tar("second.tar.gz", {{.name = "llama-b2/llama-server", .data = "new"},
                                                   {.name = "llama-b2/libadded.so", .data = "added"}});
    runTask(f.store.install(vulkanPackage(), {first, second}));
    // "libkeep.so" comes from the first archive alone, "libadded.so" from the second, and the
    // server present in both has the second's content.
    EXPECT_EQ(snapshot(f.engines / "vulkan-b13000", f.engines / "vulkan-b13000" / "engine.json"),
              (std::vector<std::string>{"libadded.so 420 added", "libkeep.so 420 keep", "llama-server 493 new"}));
}

TEST(EngineStore, RefusesHostileArchivesAndKeepsTheEarlierBuild) {
    struct Case {
        const char* name;
        std::vector<TarEntrySpec> tar;  // or
        std::vector<ZipEntrySpec> zip;  // or
        std::string raw;                // bytes of a file that is neither
        std::string error;
    };
    // This server entry is accepted on its own, so in the cases that start with it the refusal
    // must come from the entry that follows.
    const TarEntrySpec server{.name = "llama-b2/llama-server", .data = "hostile", .mode = 0755};
    std::vector<TarEntrySpec> manyEntries;
    // Counting from 0 to 4096 inclusive makes 4097 entries.
    for (int i = 0; i <= 4096; ++i) manyEntries.push_back({.name = "llama-b2/f" + std::to_string(i), .data = "x"});
    const ZipEntrySpec zipServer{.name = "llama-server", .data = "hostile"};
    // Exact messages are expected, so a case cannot pass by failing for another reason. The
    // declaredSize rows announce more than the one byte they hold: 7 GiB is refused as too large,
    // while 100,000 bytes pass that check and end as a truncated entry.
    const std::vector<Case> cases = {
        {"tar: parent segment", {server, {.name = "../x", .data = "out"}}, {}, {}, "tar: bad name ../x"},
        {"tar: absolute name", {server, {.name = "/abs", .data = "out"}}, {}, {}, "tar: bad name /abs"},
        {"tar: parent inside", {server, {.name = "a/../../x", .data = "out"}}, {}, {}, "tar: bad name a/../../x"},
        {"tar: link out",
         {server, {.name = "llama-b2/libout.so", .type = "symlink", .link = "../../../outside"}},
         {},
         {},
         "tar: link llama-b2/libout.so"},
        {"tar: absolute link",
         {server, {.name = "llama-b2/libetc.so", .type = "symlink", .link = "/etc/passwd"}},
         {},
         {},
         "tar: link llama-b2/libetc.so"},
        {"tar: hard link",
         {server, {.name = "llama-b2/libhard.so", .type = "hardlink", .link = "llama-b2/llama-server"}},
         {},
         {},
         "tar: link llama-b2/libhard.so"},
        {"tar: device",
         {server, {.name = "llama-b2/libdev.so", .type = "chardev"}},
         {},
         {},
         "tar: special file llama-b2/libdev.so"},
        {"tar: pipe", {server, {.name = "llama-b2/pipe", .type = "fifo"}}, {}, {}, "tar: special file llama-b2/pipe"},
        {"tar: server one folder down",
         {{.name = "llama-b2/bin/llama-server", .data = "x", .mode = 0755}, {.name = "llama-b2/LICENSE", .data = "x"}},
         {},
         {},
         "engine: llama-server missing"},
        {"tar: 4097 entries", manyEntries, {}, {}, "tar: too many entries"},
        {"tar: 7 GiB announced",
         {server, {.name = "llama-b2/libhuge.so", .data = "x", .declaredSize = 7ull << 30}},
         {},
         {},
         "tar: too large"},
        {"tar: cut short",
         {server, {.name = "llama-b2/libcut.so", .data = "x", .declaredSize = 100'000}},
         {},
         {},
         "tar: truncated entry"},
        {"zip: parent segment", {}, {zipServer, {.name = "../x", .data = "out"}}, {}, "zip: bad name ../x"},
        {"zip: absolute name", {}, {zipServer, {.name = "/abs", .data = "out"}}, {}, "zip: bad name /abs"},
        {"zip: parent inside", {}, {zipServer, {.name = "a/../../x", .data = "out"}}, {}, "zip: bad name a/../../x"},
        {"zip: server one folder down",
         {},
         {{.name = "llama-b2/bin/llama-server", .data = "x"}, {.name = "llama-b2/LICENSE", .data = "x"}},
         {},
         "engine: llama-server missing"},
        {"gzip without a tar inside", {}, {}, "gzip", "tar: bad archive"},
        {"neither archive form", {}, {}, "junk", "zip: too small"},
    };

    // All archives in one Python run: it starts slowly on a busy machine.
    QTemporaryDir shared;
    const fs::path folder(shared.path().toStdString());
    const fs::path good = folder / "good.tar.gz";
    // The valid archive joins the same batch, and each case below installs it first.
    std::vector<test::TarArchiveSpec> tars = {{good, releaseTar("llama-b1")}};
    std::vector<fs::path> paths;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // The names have no extension, so the store must tell the format from the content.
        paths.push_back(folder / ("hostile-" + std::to_string(i)));
        // Tar specifications are only collected here and written together after the loop; ZIP and
        // raw files are written at once. The raw value "gzip" is a marker for this branch, while
        // other raw text becomes the file's content.
        if (!c.tar.empty()) {
            tars.push_back({paths.back(), c.tar});
        } else if (!c.zip.empty()) {
            writeText(paths.back(), test::buildZip(c.zip));
        } else if (c.raw == "gzip") {
            // A real gzip stream with plain text inside has the two leading bytes the store
            // checks, so it gets as far as the tar reader.
            gzFile out = gzopen(paths.back().c_str(), "wb");
            gzputs(out, "not a tar archive at all");
            gzclose(out);
        } else {
            writeText(paths.back(), c.raw);
        }
    }
    // Has to follow the loop that fills the list and come before the installations that open the
    // files.
    test::writeTarGzs(tars);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        StoreFixture f;
        // Uses the same package as the refused installation, so both aim at "vulkan-b13000" and
        // there is an earlier build to lose.
        runTask(f.store.install(vulkanPackage(), {QString::fromStdString(good.string())}));
        // Covers the whole root and not just the engines folder, so a file written beside it would
        // show as well as a leftover temporary folder or a changed build. The shared archives lie
        // outside this tree.
        const auto before = snapshot(f.root);
        EXPECT_EQ(outcome(f.store, vulkanPackage(), {QString::fromStdString(paths[i].string())}), cases[i].error);
        EXPECT_EQ(snapshot(f.root), before);
    }
}

TEST(EngineStore, MakesHarmlessWhatEachArchiveFormCannotCarry) {
    StoreFixture f;
    // Setuid and setgid bits are dropped; a ZIP's link, device or pipe entries become plain files.
    const QString tar = f.tar("modes.tar.gz", {{.name = "llama-b1/llama-server", .data = "server", .mode = 06755},
                                               {.name = "llama-b1/libsetgid.so", .data = "lib", .mode = 02755}});
    runTask(f.store.install(vulkanPackage(1), {tar}));
    // Had the special bits been kept, the modes would read 3565 for 06755 and 1517 for 02755. The
    // library also loses its execute bits, since only the server gets 0755.
    EXPECT_EQ(snapshot(f.engines / "vulkan-b1", f.engines / "vulkan-b1" / "engine.json"),
              (std::vector<std::string>{"libsetgid.so 420 lib", "llama-server 493 server"}));

    // The high digits of unixMode hold the file type: 010 is a regular file, 012 a link and 002 a
    // character device. For the link entry, the data is the path it would point to.
    const QString zip = f.zip("modes.zip", {{.name = "llama-server", .data = "server", .unixMode = 0106755},
                                            {.name = "libout.so", .data = "../../../outside", .unixMode = 0120777},
                                            {.name = "libdev.so", .data = "", .unixMode = 0020644}});
    runTask(f.store.install(vulkanPackage(2), {zip}));
    // The link's target path has become the content of an ordinary file, and the device is an
    // empty one, hence the line that ends in a space.
    EXPECT_EQ(
        snapshot(f.engines / "vulkan-b2", f.engines / "vulkan-b2" / "engine.json"),
        (std::vector<std::string>{"libdev.so 420 ", "libout.so 420 ../../../outside", "llama-server 493 server"}));
    // From "data/engines/vulkan-b2", three steps up lead to the test root, so this is where the
    // path in "libout.so" would have led.
    EXPECT_FALSE(fs::exists(f.root / "outside"));
}

TEST(EngineStore, ListsOnlyFoldersThatReadWhole) {
    StoreFixture f;
    // Builds one folder to order: empty info means no engine.json, and the last argument leaves
    // out the program. The folder is created in every case, so an entry lacking both would still
    // exist.
    const auto folder = [&](const std::string& name, const std::string& info, bool program = true) {
        if (!info.empty()) writeText(f.engines / name / "engine.json", info);
        fs::create_directories(f.engines / name);
        if (program) writeText(f.engines / name / "llama-server", "x");
    };
    folder("vulkan-b12977", R"({"backend":"vulkan","build":12977,"version":"1.1.1"})");
    // A version that is not text is ignored and does not disqualify the build, so this folder is
    // expected in the list with an empty version.
    folder("rocm-b13001", R"({"backend":"rocm","build":13001,"version":7})");
    folder("cuda13-b13050", R"({"backend":"cuda13","build":13050})");
    folder("vulkan-b12978", R"({"backend":"vulkan","build":12977,"version":"1.1.1"})");  // name and build differ
    folder("metal-b1", R"({"backend":"metal","build":1})");                              // not downloadable
    folder("custom-b0", R"({"backend":"custom","build":0})");
    folder("sycl-b13002", R"({"backend":"sycl","build":13002})", false);     // no program
    folder("openvino-b13003", R"({"backend":"openvino","build":"13003"})");  // build as text
    folder("vulkan-b13004", R"({"backend":"Vulkan","build":13004})");        // case matters
    folder("vulkan-b13005", "[1, 2]");
    folder("vulkan-b13006", "{broken");
    folder("vulkan-b13007", "");  // no engine.json
    // This folder and the next lack only the program's absence as a fault: their leading dot is
    // what keeps them out.
    folder(".tmp-vulkan-b13008", R"({"backend":"vulkan","build":13008})");
    folder(".hidden", R"({"backend":"vulkan","build":13009})");
    // A linked folder is not a build, even one that would read whole.
    folder("../elsewhere/vulkan-b13010", R"({"backend":"vulkan","build":13010})");
    // The target has valid info and a program, and its name matches, so being a link is the only
    // reason to leave it out.
    fs::create_directory_symlink(f.root / "data" / "elsewhere" / "vulkan-b13010", f.engines / "vulkan-b13010");
    writeText(f.engines / "vulkan-b13011", "a file, not a folder");

    const QList<InstalledEngine> builds = runTask(f.store.list());
    QStringList ids;
    for (const auto& build : builds) ids << build.id() + QLatin1Char(' ') + build.version;
    // The highest build comes first: 13050, 13001, 12977. The first two ids end in a space because
    // their version is empty.
    EXPECT_EQ(ids, (QStringList{QStringLiteral("cuda13-b13050 "), QStringLiteral("rocm-b13001 "),
                                QStringLiteral("vulkan-b12977 1.1.1")}));
    for (const auto& build : builds) {
        EXPECT_FALSE(build.shipped);
        EXPECT_EQ(build.exePath, std::nullopt);
        EXPECT_EQ(build.dir.toStdString(), (f.engines / build.id().toStdString()).string());
    }

    // An engines folder that does not exist yet gives an empty list and no error.
    EngineStore missing(QString::fromStdString((f.root / "none").string()));
    EXPECT_TRUE(runTask(missing.list()).isEmpty());
}

TEST(EngineStore, RemovesOnlyDownloadedBuildsInTheEnginesFolder) {
    struct Case {
        const char* name;
        std::function<InstalledEngine(const StoreFixture&)> engine;
        bool removed;
        std::string folder;  // relative to the test root
    };
    // Returns a function because the path depends on the fixture's root, which exists only once
    // the loop has created a fixture. The inner lambda captures by value, so it keeps its own copy
    // of the relative path after this call returns.
    const auto at = [](EngineBackend backend, const std::string& relative, bool shipped = false) {
        return [=](const StoreFixture& f) {
            InstalledEngine engine;
            engine.backend = backend;
            engine.build = 13000;
            engine.dir = QString::fromStdString((f.root / relative).string());
            engine.shipped = shipped;
            return engine;
        };
    };
    // The last field names the folder whose existence is checked, which can differ from the path
    // handed over: for the ".." row it is the resolved folder, and for the link row the folder the
    // link points to.
    const Case cases[] = {
        {"downloaded build", at(EngineBackend::Vulkan, "data/engines/vulkan-b13000"), true,
         "data/engines/vulkan-b13000"},
        {"shipped build", at(EngineBackend::Vulkan, "data/engines/vulkan-b13000", true), false,
         "data/engines/vulkan-b13000"},
        {"custom build", at(EngineBackend::Custom, "data/engines/vulkan-b13000"), false, "data/engines/vulkan-b13000"},
        {"outside the engines folder", at(EngineBackend::Vulkan, "data/vulkan-b13000"), false, "data/vulkan-b13000"},
        {"a level deeper", at(EngineBackend::Vulkan, "data/engines/vulkan-b13000/inner"), false,
         "data/engines/vulkan-b13000/inner"},
        {"dot-dot out of it", at(EngineBackend::Vulkan, "data/engines/../vulkan-b13000"), false, "data/vulkan-b13000"},
        {"the engines folder itself", at(EngineBackend::Vulkan, "data/engines/."), false, "data/engines"},
        {"a link to a folder elsewhere", at(EngineBackend::Vulkan, "data/engines/vulkan-b13001"), false,
         "data/vulkan-b13000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        // Every case gets the same tree: a build, a folder inside it, a lookalike outside the
        // engines folder and a link to that lookalike. Each path in the table therefore exists,
        // and a refusal cannot be put down to a missing folder.
        writeText(f.root / "data/engines/vulkan-b13000/llama-server", "x");
        writeText(f.root / "data/engines/vulkan-b13000/inner/libx.so", "x");
        writeText(f.root / "data/vulkan-b13000/llama-server", "x");
        fs::create_directory_symlink(f.root / "data/vulkan-b13000", f.engines / "vulkan-b13001");
        const auto before = snapshot(f.root);
        runTask(f.store.remove(c.engine(f)));
        EXPECT_EQ(!fs::exists(f.root / c.folder), c.removed);
        if (!c.removed) {
            // A refusal has to leave the entire tree as it was, including the link and the folders
            // the case does not mention.
            EXPECT_EQ(snapshot(f.root), before);
        }
    }
    StoreFixture f;
    // Removing a build whose folder is already gone does nothing and does not throw, because the
    // folder check in removeSync fails first.
    EXPECT_NO_THROW(runTask(f.store.remove(at(EngineBackend::Vulkan, "data/engines/vulkan-b1")(f))));
}

}  // namespace
}  // namespace vorblen
