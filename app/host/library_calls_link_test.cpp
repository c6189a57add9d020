// The shared library over the real link: a device_peer process admitted by the real LAN
// controller, whose host settings share a folder, calls every "library." method and fetches a
// file chunk by chunk.
#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/chat/tools/testing/folder_trees.h"
#include "app/core/hex.h"
#include "app/host/lan/lan_controller.h"
#include "app/host/library_calls.h"
#include "tests/support/device_peer/device_peer_client.h"
#include "tests/support/lan_test_fixture.h"
#include "tests/support/temp_dir.h"

namespace vorblen {
namespace {

using PeerJson = nlohmann::json;

// The LAN controller runs in this process, so the wait has to keep the event loop turning; a
// blocking read would leave the peer without a host to answer it.
std::optional<PeerJson> answerFrom(test::DevicePeer& peer, const std::string& tag) {
    std::optional<PeerJson> line;
    test::spinUntil([&] {
        if (!line) line = peer.try_answer(tag);
        return line.has_value();
    });
    return line;
}

// The answer to one request, or an object with "error" when none came, so a check on its fields
// fails with something to print.
PeerJson ask(test::DevicePeer& peer, PeerJson request) {
    const auto line = answerFrom(peer, peer.send(std::move(request)));
    return line ? *line : PeerJson{{"error", "no answer"}};
}

// The multiple of 31 alone would repeat every 256 bytes; adding i / 977 shifts the pattern slowly,
// so a chunk at the wrong place changes the hash. Byte 1000 is (31,000 + 1) & 0xFF = 25, where the
// first term alone gives 24.
std::string fileBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = char((i * 31 + i / 977) & 0xFF);
    return bytes;
}

class LibraryLinkTest : public test::LanTest {};

TEST_F(LibraryLinkTest, ADeviceReachesTheSharedFolderThroughEveryMethod) {
    test::TempDir dir;
    const std::filesystem::path shelf = dir.path() / "Shelf";
    test::writeTextFile(shelf / "notes.md", std::string("The budget for the trip.\n"));
    // "library.info" counts one file and "list_files" shows just the notes, so this file is
    // outside the listing, yet "library.fetch" serves it.
    test::writeTextFile(shelf / "archive.bin", fileBytes(2'000'000));
    // Lies beside the shared folder, so "Shelf/../private.txt" names a file that exists and is
    // refused for its place, not for being absent.
    test::writeTextFile(dir.path() / "private.txt", std::string("not shared"));

    test::DevicePeer peer;
    const std::string peerKey = QByteArray::fromHex(QByteArray::fromStdString(peer.key())).toStdString();
    storeDevices({PairedDevice{peerKey, QStringLiteral("Peer"), QDateTime::currentDateTime(), 2}});
    HostSettings settings;
    settings.libraryFolder = test::qtPathOf(shelf);
    // The paired device and the settings are both in place before the controller starts; the
    // host's public key is read from its state afterwards.
    startLan(settings);
    const std::string hostKey = hexOf(*lan().state().publicKey).toStdString();
    const PeerJson connected = ask(peer, {{"op", "connect"}, {"address", address()}, {"host_key", hostKey}});
    ASSERT_TRUE(connected.contains("conn")) << connected.dump();
    const int conn = connected.at("conn").get<int>();
    // Gives the peer's whole answer. Its "body" is JSON as text, so callers compare it as a string
    // or parse it a second time.
    const auto call = [&](const char* method, const std::string& body) {
        return ask(peer, {{"op", "call"}, {"conn", conn}, {"method", method}, {"body", body}});
    };

    const PeerJson info = PeerJson::parse(call("host.info", "{}").value("body", ""), nullptr, false);
    EXPECT_EQ(info.value("library", false), true) << info.dump();
    struct Case {
        const char* name;
        const char* method;
        std::string body;
        int status;
        std::string reply;
    };
    // Replies are compared as exact text, so the order of the keys counts too. The 25 B are the 24
    // characters of the notes' line and its newline.
    const Case cases[] = {
        {"info", "library.info", "{}", 200, R"({"shared":true,"name":"Shelf","files":1,"truncated":false})"},
        {"list", "library.tool", R"({"name":"list_files","args":{}})", 200,
         R"json({"text":"Shelf/notes.md  (25 B)"})json"},
        {"search", "library.tool", R"({"name":"search_files","args":{"query":"BUDGET"}})", 200,
         R"({"text":"Shelf/notes.md:1: The budget for the trip."})"},
        {"read outside", "library.tool", R"({"name":"read_file","args":{"path":"Shelf/../private.txt"}})", 200,
         R"({"text":"Not a file in the added folders: Shelf/../private.txt","failed":true})"},
        {"excerpts", "library.excerpts", R"({"question":"the trip budget"})", 200,
         R"({"excerpts":[{"path":"Shelf/notes.md","text":"The budget for the trip."}]})"},
        {"fetch outside", "library.fetch", R"({"path":"Shelf/../private.txt"})", 404,
         R"({"error":{"message":"File not available","type":"library_file"}})"},
        {"a bad body", "library.fetch", "[]", 400, R"({"error":{"message":"Invalid request","type":"bad_request"}})"},
        {"unknown", "library.move", "{}", 404, R"({"error":{"message":"Unknown method","type":"unknown_method"}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PeerJson answer = call(c.method, c.body);
        EXPECT_EQ(answer.value("status", 0), c.status) << answer.dump();
        EXPECT_EQ(answer.value("body", ""), c.reply);
    }

    QCryptographicHash fetched(QCryptographicHash::Sha256);
    std::optional<int64_t> modified;
    int64_t offset = 0;
    int chunks = 0;
    // The limit of 10 ends the loop if "done" never comes. The count also rises after the last
    // chunk, so it equals the number of requests sent.
    for (bool done = false; !done && chunks < 10; ++chunks) {
        PeerJson request = {{"path", "Shelf/archive.bin"}, {"offset", offset}};
        // The first request has no time to send; later ones return the one received, so a file
        // changed in between would be answered with 409.
        if (modified) request["modified"] = *modified;
        const PeerJson answer = call("library.fetch", request.dump());
        ASSERT_EQ(answer.value("status", 0), 200) << answer.dump().substr(0, 300);
        const PeerJson chunk = PeerJson::parse(answer.value("body", ""), nullptr, false);
        const QByteArray data = QByteArray::fromBase64(QByteArray::fromStdString(chunk.value("data", "")));
        fetched.addData(data);
        // Moves on by the bytes that really arrived, so the test doesn't depend on the host's
        // chunk size here.
        offset += data.size();
        modified = chunk.value("modified", int64_t(0));
        done = chunk.value("done", false);
    }
    // 2,000,000 bytes make two chunks of 778,240 and a last one of 443,520.
    EXPECT_EQ(chunks, 3);
    EXPECT_EQ(offset, 2'000'000);
    const std::string whole = fileBytes(2'000'000);
    EXPECT_EQ(fetched.result().toHex(),
              QCryptographicHash::hash(QByteArray::fromStdString(whole), QCryptographicHash::Sha256).toHex());
    ask(peer, {{"op", "close"}, {"conn", conn}});
}

}  // namespace
}  // namespace vorblen
