// Release lookup and downloads against the Node HTTPS release server on 127.0.0.1 to 127.0.0.5,
// with the test authority trusted through the settings' CA file.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/engine/engine_downloader.h"
#include "app/update/update_errors.h"
#include "tests/support/engine_release_site.h"
#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"

namespace vorblen {
namespace {

using ordered_json = nlohmann::ordered_json;
using test::EngineReleaseSite;
using test::runTask;
using namespace std::chrono_literals;

constexpr const char* kTag = "b7000";
constexpr const char* kVulkan = "llama-b7000-bin-ubuntu-vulkan-x64.tar.gz";
constexpr const char* kRocm = "llama-b7000-bin-ubuntu-rocm-7.0-x64.tar.gz";
// Sixty-four lower-case hex digits, the form a listed digest must have. latest() checks only that
// form, never the bytes of an archive.
const std::string kDigest(64, 'e');

QByteArray randomBytes(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (auto& byte : bytes) byte = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

QString sha256(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Rethrows the stored exception to sort it by type, so that a test can compare one string. A
// format error gives only its reason, such as "too large"; other application errors give their
// text, such as "UpdateUnavailable: HTTP 404". The "other: " prefix marks a type that no expected
// outcome names.
std::string failureText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const UpdateFormatException& e) {
        return e.reason().toStdString();
    } catch (const AppError& e) {
        return e.text().toStdString();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

// Puts a lookup's result or its failure into one string. The ids are joined in package order, so a
// comparison also checks that the order of the listing is kept.
std::string latestOutcome(EngineDownloader& downloader) {
    try {
        const EngineRelease release = runTask(downloader.latest());
        QStringList ids;
        for (const auto& package : release.packages) ids << package.id();
        return "version '" + release.version.toStdString() + "' build " + std::to_string(release.build) + " " +
               ids.join(QLatin1Char(' ')).toStdString();
    } catch (...) {
        return failureText(std::current_exception());
    }
}

TEST(EngineLatest, FollowsTheReleaseTagToItsBuild) {
    EngineReleaseSite site;
    const ordered_json buildRelease =
        site.release(kTag, {site.asset(kTag, kRocm, 10, kDigest), site.asset(kTag, kVulkan, 10, kDigest)});
    // Stays served for the whole test: the build tag case and the nightly tag case both end with a
    // request for this listing.
    site.serveTag(buildRelease);
    const std::string nightlyPath = EngineReleaseSite::assetPath("v1.1.1", "nightly-tag.txt");
    const ordered_json versionRelease = site.release(
        "v1.1.1", {site.asset("v1.1.1", "notes.txt", 5, kDigest), site.asset("v1.1.1", "nightly-tag.txt", 7, kDigest)});
    ordered_json nightlyElsewhere = versionRelease;
    // Index 1 is nightly-tag.txt. Only its host changes, so the case shows that the address is
    // compared as a whole and not just by its file name.
    nightlyElsewhere["assets"][1]["browser_download_url"] = site.peer.url(nightlyPath, EngineReleaseSite::kForeignHost);
    const ordered_json noNightly = site.release("v1.1.1", {site.asset("v1.1.1", "notes.txt", 5, kDigest)});
    // Each asset breaks one rule: no backend mark in the name, an address under another tag, a
    // size of 0, and a digest in capitals. The fifth, added below, has an address on the content
    // host. One accepted by mistake would turn the "assets" failure into a package.
    ordered_json unusable = site.release(
        "b7001", {site.asset("b7001", "llama-b7001-bin-ubuntu-x64.tar.gz", 10, kDigest),
                  site.asset("b7000", "llama-b7001-bin-ubuntu-vulkan-x64.tar.gz", 10, kDigest),
                  site.asset("b7001", "llama-b7001-bin-ubuntu-rocm-7.0-x64.tar.gz", 0, kDigest),
                  site.asset("b7001", "llama-b7001-bin-ubuntu-sycl-x64.tar.gz", 10, std::string(64, 'E'))});
    unusable["assets"].push_back(site.asset("b7001", "llama-b7001-bin-ubuntu-openvino-1.0-x64.tar.gz", 10, kDigest));
    unusable["assets"][4]["browser_download_url"] =
        site.peer.url(EngineReleaseSite::assetPath("b7001", "llama-b7001-bin-ubuntu-openvino-1.0-x64.tar.gz"),
                      EngineReleaseSite::kContentHost);
    site.serveTag(unusable);

    struct Case {
        const char* name;
        ordered_json latest;
        std::string nightly;  // the body of nightly-tag.txt
        std::string outcome;
    };
    // The oversized nightly body has 5 + 60 = 65 bytes and would be a valid tag once trimmed, so
    // only the size limit can refuse it. The last case serves an empty listing as the latest
    // release, yet its outcome comes from the b7001 listing above, because latest() takes no
    // packages from the first response.
    const std::vector<Case> cases = {
        {"a build tag", buildRelease, "", "version '' build 7000 rocm-b7000 vulkan-b7000"},
        {"a version tag and its nightly tag", versionRelease, "b7000\n",
         "version '1.1.1' build 7000 rocm-b7000 vulkan-b7000"},
        {"a nightly tag over 64 bytes", versionRelease, "b7000" + std::string(60, ' '), "too large"},
        {"a version in the nightly tag", versionRelease, "v1.1.1", "nightly tag"},
        {"a nightly tag offered elsewhere", nightlyElsewhere, "b7000", "nightly tag"},
        {"no nightly tag", noNightly, "", "nightly tag"},
        {"another tag form", site.release("release-7000", {}), "", "tag"},
        {"no tag", ordered_json{{"name", "b7000"}}, "", "latest"},
        {"not an object", ordered_json::array({1}), "", "latest"},
        {"no usable asset", site.release("b7001", {}), "", "assets"},
    };
    EngineDownloader downloader(site.settings());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        site.serveLatest(c.latest);
        // Replaced for each case; where the body is empty, the lookup ends or succeeds without
        // reading it.
        site.peer.route({{"path", nightlyPath}, {"body", c.nightly}});
        EXPECT_EQ(latestOutcome(downloader), c.outcome);
    }
    // Only the last case gets as far as this listing, so one request is expected.
    EXPECT_EQ(site.peer.hits("/repos/ggml-org/llama.cpp/releases/tags/b7001"), 1);

    // Goes over the requests of all cases together: refusing a foreign address must also mean that
    // it was never contacted, and each request must name the client.
    for (const auto& request : site.peer.requests()) {
        SCOPED_TRACE(request.dump());
        EXPECT_NE(request.at("host"), EngineReleaseSite::kForeignHost);
        EXPECT_EQ(request.at("headers").value("user-agent", ""), "Vorblen");
    }
}

TEST(EngineLatest, RefusesAnOversizedListingAndAMissingRelease) {
    EngineReleaseSite site;
    EngineDownloader downloader(site.settings());
    ordered_json padded = site.release(kTag, {site.asset(kTag, kVulkan, 10, kDigest)});
    // The filler alone is 2 MiB, so the JSON around it takes the response over the limit.
    padded["body"] = std::string(2 * 1024 * 1024, 'n');
    site.serveLatest(padded);
    EXPECT_EQ(latestOutcome(downloader), "too large");

    site.peer.route({{"path", "/repos/ggml-org/llama.cpp/releases/latest"}, {"status", 404}, {"body", "{}"}});
    EXPECT_EQ(latestOutcome(downloader), "UpdateUnavailable: HTTP 404");

    // Just under the limit passes.
    ordered_json fits = site.release(kTag, {site.asset(kTag, kVulkan, 10, kDigest)});
    // Set to empty first, so that the dump already counts the key, the quotes and the comma. Each
    // 'n' then adds exactly one byte: a dump of 1,000 bytes would get 2,096,152 of them and end at
    // 2,097,152.
    fits["body"] = "";
    fits["body"] = std::string(2 * 1024 * 1024 - fits.dump().size(), 'n');
    ASSERT_EQ(fits.dump().size(), 2u * 1024 * 1024);
    site.serveLatest(fits);
    site.serveTag(fits);
    EXPECT_EQ(latestOutcome(downloader), "version '' build 7000 vulkan-b7000");
}

// State shared by the download tests. folder is built from dir and must stay declared after it; it
// does not exist until a download creates it.
struct DownloadFixture {
    EngineReleaseSite site;
    QTemporaryDir dir;
    QString folder = dir.filePath(QStringLiteral("downloads"));
    // 307,207 bytes, deliberately not a multiple of 1024, so the last piece is an odd one.
    QByteArray archive = randomBytes(300 * 1024 + 7);

    // Serves these bytes at the path (from a file, with their length).
    void serve(const std::string& path, const QByteArray& bytes) {
        // A new file for each call, so bytes that an earlier route still points to are not
        // overwritten.
        const QString file = dir.filePath(QStringLiteral("served-%1").arg(++m_served));
        QFile out(file);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        // Closed before the route is set, so that the server finds the complete bytes on disk.
        out.close();
        site.peer.route({{"path", path}, {"file", file.toStdString()}});
    }
    // Announces the size and digest of archive whatever is served at the address; the tests create
    // a mismatch by serving something else.
    EnginePart part(const QUrl& url) const {
        return EnginePart{QString::fromLatin1(kVulkan), url, archive.size(), sha256(archive)};
    }
    EnginePart part() const { return part(site.url(EngineReleaseSite::assetPath(kTag, kVulkan))); }
    QStringList folderEntries() const {
        // Hidden and system entries are listed too, so a partial file left behind shows up. A
        // folder that does not exist gives an empty list.
        return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    }
    QString finalFile() const { return QDir(folder).filePath(QString::fromLatin1(kVulkan)); }

private:
    int m_served = 0;
};

// Gives "ok" and the file name, or the failure's text. Left at their defaults, the cancel test and
// the progress callback are empty functions.
std::string downloadOutcome(EngineDownloader& downloader, const EnginePart& part, const QString& folder,
                            EngineDownloader::CancelTest cancelled = {}, EngineDownloader::Progress progress = {}) {
    try {
        const QString file = runTask(downloader.download(part, folder, std::move(cancelled), std::move(progress)));
        return "ok " + QFileInfo(file).fileName().toStdString();
    } catch (...) {
        return failureText(std::current_exception());
    }
}

TEST(EngineDownload, KeepsOnlyAFileOfTheAnnouncedSizeAndDigest) {
    DownloadFixture f;
    EngineDownloader downloader(f.site.settings());
    const std::string path = EngineReleaseSite::assetPath(kTag, kVulkan);
    struct Case {
        const char* name;
        QByteArray served;
        std::string outcome;
    };
    // A body that is too long fails on its size, while a short one is reported through its digest.
    // The third case has the right length, so only the digest can tell it apart.
    const Case cases[] = {
        {"one byte more", f.archive + 'x', "size"},
        {"one byte less", f.archive.chopped(1), "sha256"},
        {"other bytes of the same length", randomBytes(f.archive.size()), "sha256"},
        {"the announced file", f.archive, "ok " + std::string(kVulkan)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.serve(path, c.served);
        std::vector<qint64> progress;
        EXPECT_EQ(downloadOutcome(downloader, f.part(), f.folder, {}, [&](qint64 bytes) { progress.push_back(bytes); }),
                  c.outcome);
        const bool kept = c.outcome.rfind("ok", 0) == 0;
        // After a failure the folder must be empty, and after a success it must hold the final
        // name and nothing else.
        EXPECT_EQ(f.folderEntries(), kept ? QStringList{QString::fromLatin1(kVulkan)} : QStringList{});
        if (kept) {
            QFile file(f.finalFile());
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), f.archive);
            ASSERT_FALSE(progress.empty());
            // Progress reports a running total and not the size of each chunk: it never falls, and
            // it ends at 307,207.
            EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
            EXPECT_EQ(progress.back(), f.archive.size());
        }
    }
}

TEST(EngineDownload, ReusesAVerifiedFileAndReplacesADamagedOne) {
    DownloadFixture f;
    EngineDownloader downloader(f.site.settings());
    const std::string path = EngineReleaseSite::assetPath(kTag, kVulkan);
    f.serve(path, f.archive);
    ASSERT_EQ(downloadOutcome(downloader, f.part(), f.folder), "ok " + std::string(kVulkan));
    EXPECT_EQ(f.site.peer.hits(path), 1);

    int progressCalls = 0;
    EXPECT_EQ(downloadOutcome(downloader, f.part(), f.folder, {}, [&](qint64) { ++progressCalls; }),
              "ok " + std::string(kVulkan));
    EXPECT_EQ(f.site.peer.hits(path), 1);  // no request
    // Progress counts received bytes, so a file that is reused reports none.
    EXPECT_EQ(progressCalls, 0);

    // Right length, wrong digest: deleted and fetched again.
    {
        QFile damaged(f.finalFile());
        // ReadWrite keeps the content, where WriteOnly would truncate it. Six bytes change at
        // offset 1000 and the length stays, so a check of the size alone would accept the file.
        ASSERT_TRUE(damaged.open(QIODevice::ReadWrite));
        damaged.seek(1000);
        damaged.write("damage");
    }
    EXPECT_EQ(downloadOutcome(downloader, f.part(), f.folder), "ok " + std::string(kVulkan));
    EXPECT_EQ(f.site.peer.hits(path), 2);
    QFile file(f.finalFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), f.archive);
}

TEST(EngineDownload, EndsOnCancelOnSilenceAndOnAStall) {
    DownloadFixture f;
    const std::string held = "/held";
    const std::string stalled = "/stalled";
    f.site.peer.route({{"path", held}, {"hold", true}});
    const std::string first(64 * 1024, 'a');
    // The first 65,536 bytes arrive and the rest is held back. That is below the announced
    // 307,207, so the size check cannot end the download before the chunk limit does.
    f.site.peer.route({{"path", stalled}, {"parts", {first, "rest"}}});

    // The whole limits of 30 s and 120 s, shortened.
    EngineDownloader quick(f.site.settings(), {}, 400ms, 400ms);
    EXPECT_EQ(downloadOutcome(quick, f.part(f.site.url(held)), f.folder),
              "TimeoutException: engine download: no response");
    EXPECT_EQ(downloadOutcome(quick, f.part(f.site.url(stalled)), f.folder),
              "TimeoutException: engine download: no data");
    EXPECT_EQ(f.folderEntries(), QStringList{});

    // Cancelled once bytes are flowing; the stalled body never ends on its own.
    EngineDownloader downloader(f.site.settings());
    bool bytesArrived = false;
    const std::string outcome = downloadOutcome(
        downloader, f.part(f.site.url(stalled)), f.folder, [&] { return bytesArrived; },
        [&](qint64) { bytesArrived = true; });
    EXPECT_EQ(outcome, "UpdateCancelled");
    EXPECT_TRUE(bytesArrived);
    EXPECT_EQ(f.folderEntries(), QStringList{});
    f.site.peer.release(stalled);
}

TEST(EngineDownload, FollowsRedirectsOnlyToReleaseHostsOverHttps) {
    DownloadFixture f;
    EngineDownloader downloader(f.site.settings());
    const std::string start = EngineReleaseSite::assetPath(kTag, kVulkan);
    const std::string content = "/content/vulkan";
    f.serve(content, f.archive);
    // Replaces the route at the part's address, so each step below starts from the same part and
    // differs only in where it is sent.
    const auto redirectTo = [&](const std::string& location) {
        f.site.peer.route({{"path", start}, {"status", 302}, {"headers", {{"location", location}}}, {"body", "moved"}});
    };

    redirectTo(f.site.peer.url(content, EngineReleaseSite::kForeignHost));
    EXPECT_EQ(downloadOutcome(downloader, f.part(), f.folder), "redirect 127.0.0.5");
    // The host is an allowed one here; the plain http scheme alone makes the redirect fail.
    redirectTo(f.site.plain.url(content, EngineReleaseSite::kContentHost));
    EXPECT_EQ(downloadOutcome(downloader, f.part(), f.folder), "redirect 127.0.0.3");
    // Neither server may have been asked for the content: the target is judged before a connection
    // to it is used.
    EXPECT_EQ(f.site.plain.hits(content), 0);
    EXPECT_EQ(f.site.peer.hits(content), 0);
    EXPECT_EQ(f.folderEntries(), QStringList{});

    // A plain first address fails the same way, before any request.
    EXPECT_EQ(downloadOutcome(downloader, f.part(QUrl(QString::fromStdString(f.site.plain.url(content, "127.0.0.2")))),
                              f.folder),
              "redirect 127.0.0.2");

    redirectTo(f.site.peer.url(content, EngineReleaseSite::kContentHost));
    EXPECT_EQ(downloadOutcome(downloader, f.part(), f.folder), "ok " + std::string(kVulkan));
    // A hit count does not tell which address was used, so the host is looked up in the recorded
    // requests.
    bool fromContentHost = false;
    for (const auto& request : f.site.peer.requests()) {
        if (request.at("url") == content) fromContentHost = request.at("host") == EngineReleaseSite::kContentHost;
    }
    EXPECT_TRUE(fromContentHost);

    f.site.peer.route({{"path", start}, {"status", 404}, {"body", "gone"}});
    // The verified file from the step before would be reused without a request, and the 404 would
    // never be seen.
    QFile::remove(f.finalFile());
    EXPECT_EQ(downloadOutcome(downloader, f.part(), f.folder), "UpdateUnavailable: HTTP 404");
    EXPECT_EQ(f.folderEntries(), QStringList{});
}

TEST(EngineDownload, RefusesAServerWhoseCertificateDoesNotHold) {
    test::TestCertificates certificates;
    for (const auto* which : {"another authority", "another name"}) {
        SCOPED_TRACE(which);
        const bool otherName = std::string(which) == "another name";
        test::HttpPeer impostor(otherName ? certificates.otherName() : certificates.untrusted());
        impostor.route({{"path", "/x.tar.gz"}, {"body", "bytes"}});
        EngineReleaseSettings settings;
        // Makes the impostor's address an allowed one. Otherwise the host rule would refuse it
        // before any TLS handshake.
        settings.apiHost = QStringLiteral("127.0.0.1");
        settings.caFile = QString::fromStdString(certificates.caFile().string());
        EngineDownloader downloader(settings);
        QTemporaryDir dir;
        // Size and digest match the served "bytes", which leaves the certificate as the only
        // reason to fail.
        const EnginePart part{QStringLiteral("x.tar.gz"),
                              QUrl(QString::fromStdString(impostor.url("/x.tar.gz", "127.0.0.1"))), 5, sha256("bytes")};
        EXPECT_THROW(runTask(downloader.download(part, dir.path(), {})), TlsError);
        // The handshake fails before a request is sent, so the route is never reached.
        EXPECT_EQ(impostor.hits("/x.tar.gz"), 0);
        EXPECT_TRUE(QDir(dir.path()).isEmpty());
    }
}

}  // namespace
}  // namespace vorblen
