// A driver program's commands: one JSON object per line on stdin. Each object goes to the handler
// as its line arrives; a line that is no JSON object is answered at once with {"reply": null,
// "id": null, "ok": false, "error": "not a JSON object"}; blank lines are skipped. End of input
// calls the end handler, after which no more lines are read.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <unistd.h>

namespace vorblen::test {

// One line of JSON on stdout, flushed.
inline void printJsonLine(const nlohmann::ordered_json& line) {
    const std::string out = line.dump() + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

class JsonLineInput {
public:
    using Json = nlohmann::ordered_json;

    JsonLineInput(std::function<void(Json)> onCommand, std::function<void()> onEnd)
        : m_onCommand(std::move(onCommand)), m_onEnd(std::move(onEnd)) {
        m_input = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(m_input.get(), &QSocketNotifier::activated, [this] { read(); });
    }
    ~JsonLineInput() { stop(); }

    // Reads no more lines. Safe inside a handler: the notifier goes once its signal has returned.
    void stop() {
        if (m_input) m_input.release()->deleteLater();
    }

private:
    void read() {
        char chunk[4096];
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0) {
            stop();
            m_onEnd();
            return;
        }
        m_pending.append(chunk, static_cast<size_t>(got));
        for (size_t end = m_pending.find('\n'); m_input && end != std::string::npos; end = m_pending.find('\n')) {
            const std::string line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            Json command = Json::parse(line, nullptr, false);
            if (!command.is_object()) {
                printJsonLine({{"reply", nullptr}, {"id", nullptr}, {"ok", false}, {"error", "not a JSON object"}});
                continue;
            }
            m_onCommand(std::move(command));
        }
    }

    std::function<void(Json)> m_onCommand;
    std::function<void()> m_onEnd;
    std::unique_ptr<QSocketNotifier> m_input;
    std::string m_pending;
};

}  // namespace vorblen::test
