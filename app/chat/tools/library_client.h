// The device's client of a paired host's shared document library: whether the host shares one
// and under which name ("library.info"), the host's folder tools as the model tools
// "library_list", "library_read" and "library_search" ("library.tool"), and the passages that
// match a question ("library.excerpts").
//
// Guarantees: every reply other than 200 with a JSON object throws LibraryFailure with its status
// and error type; a tool turns that into a ToolFailure the model reads. Errors of the channel
// itself pass through unchanged. Nothing is cached here (the chat controller keeps the info).
// Main thread.
#pragma once

#include <QCoroTask>
#include <QString>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/chat/chat_tool_kit.h"

namespace vorblen {

inline constexpr qsizetype kLibraryQuestionMaxChars = 8000;

class HostLibraryClient final : public LibraryClient {
public:
    // The channel is bound to the pairing the client is made for.
    explicit HostLibraryClient(std::shared_ptr<HostChannel> channel);

    QCoro::Task<LibraryInfo> info() override;
    std::vector<ChatTool> tools(const LibraryInfo& info) override;
    QCoro::Task<std::vector<TextExcerpt>> excerpts(QString question) override;

    // The reply's object of a host call with the parameters' JSON text as its body.
    static QCoro::Task<nlohmann::ordered_json> call(std::shared_ptr<HostChannel> channel, std::string method,
                                                    nlohmann::ordered_json parameters);

private:
    std::shared_ptr<HostChannel> m_channel;
};

}  // namespace vorblen
