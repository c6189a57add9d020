/*
 * Runs the update check and the package download against a local test server and judges them by
 * what they return or throw, by the files left in the update folder and by what the server saw. A
 * test sets its routes first, then runs the service's task on the Qt loop. The cancel tests
 * instead let the started task reach a known point, flip a flag that the task polls, and only then
 * wait for its end. Server, temporary folder and service live together in one fixture, so each
 * test starts with an empty folder and fresh hit counts.
 */
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/update/update_service.h"
#include "tests/support/qt_loop.h"
#include "tests/support/update_site.h"

namespace vorblen {
namespace {

using ordered_json = nlohmann::ordered_json;
using test::runTask;
using test::spinUntil;
using namespace std::chrono_literals;

constexpr const char* kDownloadManifestPath = "/updates/vorblen/linux.json";

struct UpdateFixture {
    test::UpdateSite site;
    QTemporaryDir dir;
    // Members are built in the order they are declared, and this initializer reads site and,
    // through paths(), dir, so both must stay above it. The running version is 0.2.38 build 40,
    // which the manifests below are compared with.
    UpdateService service{site.settings(), AppVersion({0, 2, 38}, 40), paths()};

    UpdatePaths paths() const {
        UpdatePaths paths;
        paths.updateFolder = dir.filePath(QStringLiteral("update"));
        paths.installDir = dir.filePath(QStringLiteral("program"));
        paths.executable = paths.installDir + QStringLiteral("/vorblen");
        paths.processId = 1;
        return paths;
    }

    ordered_json package(const std::string& kind, const std::string& path, qint64 size, const QString& sha256) const {
        return {{"kind", kind},
                {"url", site.peer.url(path, "127.0.0.1")},
                {"size", size},
                {"sha256", sha256.toStdString()}};
    }
    ordered_json manifest(const std::string& version, ordered_json packages) const {
        return {{"schema", 1}, {"product", "vorblen"}, {"version", version}, {"packages", std::move(packages)}};
    }
    void serveManifest(const ordered_json& document) {
        site.peer.route({{"path", kDownloadManifestPath}, {"body", document.dump()}});
    }
};

// Folds a result or an exception into one string, so that a table can compare them all alike. An
// exception of a type no case expects shows up as "other: " with its text instead of ending the
// loop.
std::string checkOutcome(UpdateService& service) {
    try {
        const UpdateCheck check = runTask(service.check());
        // A package that is set while nothing is available gets its own text. No case expects it,
        // so such a mix fails the test instead of passing as "up to date".
        if (!check.available()) return check.package ? "package without update" : "up to date";
        return "available " + check.manifest.version.toString().toStdString() + " " +
               check.package->url.path().toStdString();
    } catch (const UpdateFormatException& e) {
        return e.reason().toStdString();
    } catch (const UpdateUnavailable& e) {
        return e.text().toStdString();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

TEST(UpdateCheck, JudgesTheManifestFromTheSite) {
    UpdateFixture f;
    const QString digest(64, QLatin1Char('b'));
    const ordered_json full = f.package("full", "/full.zip", 10, digest);
    const ordered_json apk = f.package("apk", "/app.apk", 10, digest);
    ordered_json eightApks = ordered_json::array();
    // Eight entries put the next one in ninth place. The two cases built on this list show that
    // the ninth is not looked at: a malformed one does no harm, and a full package there is not
    // found.
    for (int i = 0; i < 8; ++i) eightApks.push_back(apk);
    ordered_json padded = f.manifest("0.3.0", ordered_json::array({full}));
    // The notes alone take 70,000 bytes. The manifest is otherwise valid and newer, so only its
    // length can get it refused.
    padded["notes"] = {{"en", std::string(70000, 'n')}};

    struct Case {
        const char* name;
        std::string body;
        std::string outcome;
    };
    // The build number decides when the versions are equal: 0.2.38+41 beats the running 0.2.38+40,
    // while +40 does not. A version without a build reads as build 0, so "1.0" comes back as
    // 1.0+0.
    std::vector<Case> cases = {
        {"newer with a full package", f.manifest("0.3.0", {full}).dump(), "available 0.3.0+0 /full.zip"},
        {"newer build of the same version", f.manifest("0.2.38+41", {full}).dump(), "available 0.2.38+41 /full.zip"},
        {"schema 2",
         [&] {
             // One field of a valid manifest is changed, so the reason can come from that field
             // alone.
             ordered_json m = f.manifest("0.3.0", {full});
             m["schema"] = 2;
             return m.dump();
         }(),
         "schema"},
        {"other product",
         [&] {
             ordered_json m = f.manifest("0.3.0", {full});
             m["product"] = "other";
             return m.dump();
         }(),
         "product"},
        {"70000 bytes", padded.dump(), "too large"},
        {"equal version", f.manifest("0.2.38+40", {full}).dump(), "up to date"},
        {"only apk", f.manifest("0.3.0", {apk}).dump(), "up to date"},
        {"malformed ninth entry",
         [&] {
             ordered_json p = eightApks;
             p[0] = full;
             p.push_back(42);
             return f.manifest("1.0", p).dump();
         }(),
         "available 1.0+0 /full.zip"},
        {"full only ninth",
         [&] {
             ordered_json p = eightApks;
             p.push_back(full);
             return f.manifest("1.0", p).dump();
         }(),
         "up to date"},
        {"not JSON", "{\"schema\": 1,", "json"},
        {"not UTF-8", "{\"schema\": 1, \"product\": \"\xff\"}", "json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sent as base64 because the last case holds the byte 0xff, which is not valid UTF-8 and
        // cannot stand in a JSON string. Every pass routes the same path again, and the new answer
        // has to replace the one before.
        f.site.peer.route(
            {{"path", kDownloadManifestPath}, {"base64", QByteArray::fromStdString(c.body).toBase64().toStdString()}});
        EXPECT_EQ(checkOutcome(f.service), c.outcome);
    }
    f.site.peer.route({{"path", kDownloadManifestPath}, {"status", 503}, {"body", "later"}});
    // The text carries the status but nothing of the body.
    EXPECT_EQ(checkOutcome(f.service), "UpdateUnavailable: HTTP 503");
}

TEST(UpdateCheck, RefusesASiteWhoseCertificateIsNotTrusted) {
    test::TestCertificates certificates;
    test::HttpPeer impostor(certificates.untrusted());
    impostor.route({{"path", kDownloadManifestPath}, {"body", "{}"}});
    UpdateSettings settings;
    settings.siteDomain = settings.manifestHost = QStringLiteral("localhost");
    settings.manifestPort = impostor.port();
    settings.caFile = QString::fromStdString(certificates.caFile().string());
    UpdateService service(settings, AppVersion({0, 1}, 0), UpdatePaths{});
    EXPECT_THROW(runTask(service.check()), TlsError);
    // The connection has to fail in the handshake, before the request for the manifest is sent.
    EXPECT_EQ(impostor.hits(kDownloadManifestPath), 0);
}

// The size must be a multiple of 4: the range is filled in 32-bit words, and up to 3 bytes at the
// end would otherwise stay uninitialized. The callers keep to this, for example with 3 * 1,048,576
// + 4 = 3,145,732.
QByteArray randomBytes(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

QString downloadSha256(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A failed ASSERT leaves only this helper; the calling test goes on.
void writeDownloadFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// A file that cannot be opened reads as empty, so comparing it with real content fails the test.
QByteArray readDownloadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Builds the package directly, without a manifest, so a test can pair the served file with a wrong
// size or digest.
UpdatePackage packageOf(const UpdateFixture& f, const std::string& path, qint64 size, const QString& digest) {
    UpdatePackage package;
    package.kind = QStringLiteral("full");
    package.url = f.site.url(path, "127.0.0.1");
    package.size = size;
    package.sha256 = digest;
    return package;
}

// Hidden files are listed too, so a leftover with a dot name would show. A folder that does not
// exist gives an empty list.
QStringList filesIn(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden);
}

TEST(UpdateDownload, StreamsAVerifiedPackageToTheUpdateFolder) {
    UpdateFixture f;
    const QByteArray content = randomBytes(3 * (1 << 20) + 4);
    const QString served = f.dir.filePath(QStringLiteral("served.zip"));
    writeDownloadFile(served, content);
    f.site.peer.route({{"path", "/pkg.zip"}, {"file", served.toStdString()}});
    const UpdatePackage package = packageOf(f, "/pkg.zip", content.size(), downloadSha256(content));

    std::vector<std::pair<qint64, qint64>> progress;
    const QString archive = runTask(f.service.download(
        package, [] { return false; }, [&](qint64 received, qint64 total) { progress.emplace_back(received, total); }));
    // The name holds the first 12 hex digits of the digest: one starting with 0123456789abcdef
    // gives update-0123456789ab.zip.
    EXPECT_EQ(archive, f.paths().updateFolder + "/update-" + package.sha256.left(12) + ".zip");
    EXPECT_EQ(readDownloadFile(archive), content);
    // The archive must be the only file, so no partial file may remain beside it.
    EXPECT_EQ(filesIn(f.paths().updateFolder), QStringList{QFileInfo(archive).fileName()});
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(qint64(content.size()), qint64(content.size())));
    // Each report must be larger than the one before; a repeated count fails too.
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_LT(progress[i - 1].first, progress[i].first);

    // Already there and verified: no second request.
    const int hits = f.site.peer.hits("/pkg.zip");
    EXPECT_EQ(runTask(f.service.download(package, [] { return false; }, {})), archive);
    EXPECT_EQ(f.site.peer.hits("/pkg.zip"), hits);
}

TEST(UpdateDownload, RefusesWhatDoesNotMatchTheManifest) {
    UpdateFixture f;
    const QByteArray content = randomBytes(256 * 1024);
    const QString served = f.dir.filePath(QStringLiteral("served.zip"));
    writeDownloadFile(served, content);
    f.site.peer.route({{"path", "/pkg.zip"}, {"file", served.toStdString()}});
    struct Case {
        const char* name;
        qint64 size;
        QString digest;
        std::string reason;
    };
    // The served file has 262,144 bytes. With a size of 262,143 it runs over, which is reported as
    // "size". With 262,145 it ends one byte short, and that is reported as "sha256" even though
    // the digest given is that of the served bytes.
    const Case cases[] = {
        {"more bytes than the size", content.size() - 1, downloadSha256(content), "size"},
        {"fewer bytes than the size", content.size() + 1, downloadSha256(content), "sha256"},
        {"another digest", content.size(), downloadSha256("something else"), "sha256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays in place if nothing is thrown, so a download that goes through shows in the
        // failure message.
        std::string reason = "downloaded";
        try {
            runTask(f.service.download(packageOf(f, "/pkg.zip", c.size, c.digest), [] { return false; }, {}));
        } catch (const UpdateFormatException& e) {
            reason = e.reason().toStdString();
        }
        EXPECT_EQ(reason, c.reason);
        EXPECT_TRUE(filesIn(f.paths().updateFolder).isEmpty())
            << filesIn(f.paths().updateFolder).join(", ").toStdString();
    }

    f.site.peer.route({{"path", "/gone.zip"}, {"status", 404}, {"body", "no"}});
    EXPECT_THROW(
        runTask(f.service.download(packageOf(f, "/gone.zip", 10, downloadSha256("x")), [] { return false; }, {})),
        UpdateUnavailable);
}

TEST(UpdateDownload, AnErrorStatusEndsAtOnceWhileItsBodyIsHeldBack) {
    UpdateFixture f;
    // The server holds back the second part until release(), so the download has to fail on the
    // status without reading the body to its end.
    f.site.peer.route({{"path", "/gone.zip"}, {"status", 404}, {"parts", {"not here", "and never more"}}});
    auto download = f.service.download(packageOf(f, "/gone.zip", 10, downloadSha256("x")), [] { return false; }, {});
    EXPECT_THROW(runTask(std::move(download), 25s), UpdateUnavailable);
    EXPECT_TRUE(spinUntil([&] { return f.site.peer.connections().second == 1; }));
    EXPECT_TRUE(filesIn(f.paths().updateFolder).isEmpty());
    f.site.peer.release("/gone.zip");
}

TEST(UpdateDownload, ReplacesAnArchiveOfTheRightSizeButAnotherDigest) {
    UpdateFixture f;
    const QByteArray content = randomBytes(64 * 1024);
    const QString served = f.dir.filePath(QStringLiteral("served.zip"));
    writeDownloadFile(served, content);
    f.site.peer.route({{"path", "/pkg.zip"}, {"file", served.toStdString()}});
    const UpdatePackage package = packageOf(f, "/pkg.zip", content.size(), downloadSha256(content));
    QDir().mkpath(f.paths().updateFolder);
    // Same length, other bytes: a check of the size alone would accept this file. The folder is
    // made by hand because the service has not run yet.
    writeDownloadFile(f.service.archivePathFor(package), QByteArray(content.size(), 'z'));
    const QString archive = runTask(f.service.download(package, [] { return false; }, {}));
    EXPECT_EQ(readDownloadFile(archive), content);
    EXPECT_EQ(f.site.peer.hits("/pkg.zip"), 1);
}

TEST(UpdateDownload, CancelWhileTheServerHoldsBackIsACancelNotATimeout) {
    UpdateFixture f;
    f.site.peer.route({{"path", "/held.zip"}, {"hold", true}});
    bool cancel = false;
    auto download = f.service.download(packageOf(f, "/held.zip", 100, downloadSha256("x")), [&] { return cancel; }, {});
    // The task is already running before runTask waits for it. Waiting for the hit makes sure that
    // the cancel arrives while the request is open and unanswered, not before it was sent.
    ASSERT_TRUE(spinUntil([&] { return f.site.peer.hits("/held.zip") == 1; }));
    cancel = true;
    EXPECT_THROW(runTask(std::move(download), 25s), UpdateCancelled);
    EXPECT_TRUE(spinUntil([&] { return f.site.peer.connections().second == 1; }));
    EXPECT_TRUE(filesIn(f.paths().updateFolder).isEmpty());
}

TEST(UpdateDownload, CancelWhileReceivingRemovesThePartialFile) {
    UpdateFixture f;
    f.site.peer.route({{"path", "/half.zip"}, {"parts", {"the first half", "the second half"}}});
    bool cancel = false;
    qint64 received = 0;
    // The parts have 14 and 15 bytes, 29 together, and the digest covers both. Size and digest are
    // therefore right, and the cancel is the only thing that can end this download. The flag and
    // the count are captured by reference, so they are declared before the task.
    auto download = f.service.download(
        packageOf(f, "/half.zip", 29, downloadSha256("the first halfthe second half")), [&] { return cancel; },
        [&](qint64 bytes, qint64) { received = bytes; });
    // 14 bytes means the first part has arrived and the second is still held back.
    ASSERT_TRUE(spinUntil([&] { return received == 14; }));
    EXPECT_EQ(filesIn(f.paths().updateFolder).size(), 1);  // the partial file
    cancel = true;
    EXPECT_THROW(runTask(std::move(download)), UpdateCancelled);
    EXPECT_TRUE(filesIn(f.paths().updateFolder).isEmpty());
}

}  // namespace
}  // namespace vorblen
