// A host channel that plays back what a paired host answers: per chat, the live pieces (sent only
// when the chat asked for them), then the final item with its status and body, or a final error,
// or an end without a final item (the link lost mid-answer), or no end until the chat is
// cancelled (a host that never finishes); or, by hand, whatever the test feeds each chat. Host calls answer from a
// table, fail with a scripted link error, or wait until the channel closes (a silent host); chats
// played by hand end with the closed link's error. Records every chat body and
// stream flag and every method asked. Pieces come a few milliseconds apart, each on its own turn of the event
// loop, as from a real link. Main thread only.
#pragma once

#include <QCoroTimer>
#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/bridge/native_exception.h"
#include "app/bridge/net.h"
#include "app/core/async/completer.h"
#include "app/core/async/detach.h"
#include "app/device/host_channel.h"

namespace vorblen::test {

struct ScriptedChat {
    std::vector<std::pair<std::string, std::string>> pieces;  // content, reasoning
    uint16_t status = 200;
    std::string text;
    std::string error;  // a final item carrying this error
    bool endsWithoutFinal = false;
};

class ScriptedHostChannel final : public HostChannel {
public:
    std::deque<ScriptedChat> chats;
    std::map<std::string, ChatAnswer> calls;
    std::vector<std::string> chatBodies;
    std::vector<bool> streamFlags;
    std::chrono::milliseconds pieceGap{5};
    // A host that never finishes: after the pieces, no final item comes until the chat is cancelled.
    bool holdsFinals = false;
    // Chats played by the test: each chat's producer is kept here and nothing is sent by itself.
    bool byHand = false;
    std::vector<StreamProducer<ChatChunk>> handChats;

    // Calls of these methods fail at once with this native error text.
    std::map<std::string, std::string> failingMethods;
    // Calls of these methods get no answer: they fail as a lost link does when the channel closes.
    std::set<std::string> heldMethods;
    std::vector<std::string> askedMethods;
    std::vector<std::string> askedMethodBodies;

    QCoro::Task<ChatAnswer> call(const HostCall& call) override {
        const std::string method(call.method);
        askedMethods.push_back(method);
        askedMethodBodies.emplace_back(call.body);
        if (const auto failing = failingMethods.find(method); failing != failingMethods.end()) {
            throw NativeException(QString::fromStdString(failing->second));
        }
        if (heldMethods.count(method) != 0 && !m_closed) {
            Completer<void> released;
            m_held.push_back(released);
            auto waiting = released.future();
            co_await std::move(waiting);
            throw NativeException(QStringLiteral("connection:closed"));
        }
        const auto found = calls.find(method);
        co_return found == calls.end() ? ChatAnswer{404, R"({"error":{"message":"Unknown method"}})"} : found->second;
    }

    Stream<ChatChunk> chatStream(std::string_view body, bool stream) override {
        chatBodies.emplace_back(body);
        streamFlags.push_back(stream);
        if (byHand) {
            handChats.emplace_back();
            return handChats.back().stream();
        }
        ScriptedChat chat = chats.empty() ? ScriptedChat{{}, 500, R"({"error":{"message":"no script"}})", {}, false}
                                          : std::move(chats.front());
        if (!chats.empty()) chats.pop_front();
        StreamProducer<ChatChunk> producer;
        Stream<ChatChunk> items = producer.stream();
        detach(play(producer, std::move(chat), stream, pieceGap, holdsFinals), QStringLiteral("scripted chat"));
        return items;
    }

    QCoro::Task<> close() override {
        endByHost();
        co_return;
    }
    // The host ends the link: the channel reads closed without anyone closing it. Chats played by
    // hand end as on a closed link, with a final error.
    void endByHost() {
        m_closed = true;
        for (auto& held : std::exchange(m_held, {})) held.complete();
        for (auto& chat : handChats) {
            if (!chat.isOpen()) continue;
            ChatChunk last;
            last.done = true;
            last.error = "connection:closed";
            chat.add(std::move(last));
            chat.close();
        }
    }
    bool isClosed() override { return m_closed; }

private:
    static QCoro::Task<> play(StreamProducer<ChatChunk> producer, ScriptedChat chat, bool stream,
                              std::chrono::milliseconds gap, bool holdsFinal) {
        if (stream) {
            for (auto& [content, reasoning] : chat.pieces) {
                co_await QCoro::sleepFor(gap);
                ChatChunk piece;
                piece.content = content;
                piece.reasoning = reasoning;
                if (!producer.add(std::move(piece))) co_return;
            }
        }
        co_await QCoro::sleepFor(gap);
        while (holdsFinal && producer.isOpen()) co_await QCoro::sleepFor(gap);
        if (chat.endsWithoutFinal) {
            producer.close();
            co_return;
        }
        ChatChunk last;
        last.done = true;
        last.status = chat.status;
        last.text = chat.text;
        last.error = chat.error;
        producer.add(std::move(last));
        producer.close();
    }

    bool m_closed = false;
    std::vector<Completer<void>> m_held;
};

// A paired device's connection whose calls and chats the scripted host answers.
class ScriptedDeviceConnection final : public DeviceConnection {
public:
    ScriptedDeviceConnection(std::shared_ptr<ScriptedHostChannel> host, std::string address)
        : m_host(std::move(host)), m_address(std::move(address)) {}

    std::string address() override { return m_address; }
    QCoro::Task<ChatAnswer> call(const HostCall& call) override { return m_host->call(call); }
    Stream<ChatChunk> chatStream(std::string_view body, bool stream) override {
        return m_host->chatStream(body, stream);
    }
    QCoro::Task<> close() override { return m_host->close(); }
    bool isClosed() override { return m_host->isClosed(); }
    uint8_t layers() override { return 2; }
    uint32_t rttMs() override { return 7; }

private:
    std::shared_ptr<ScriptedHostChannel> m_host;
    std::string m_address;
};

}  // namespace vorblen::test
