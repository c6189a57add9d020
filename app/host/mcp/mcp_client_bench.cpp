// Round trips of tools/call "echo" on the scripted SDK server, ours against the SDK's own Client on
// the same server in the same run: over the server's pipes and over Streamable HTTP answering
// with JSON bodies. Prints the median and the 99th percentile of each, then the ratios (ours over
// the SDK's median; below 1 is faster).
#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "app/host/mcp/mcp_e2e_support.h"
#include "tests/support/child_process.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;

// The client under test and the SDK's client, run in a Node child process, each time a series of
// echo calls, and both sets of samples go through figuresOf, so the same index rules give both
// sides' numbers. The four measurements run one after another: for each transport our client is
// timed and closed before the SDK's process starts, so the two do not compete for the machine.
// kCalls goes to the SDK script as an argument too, which keeps the sample counts alike.
constexpr int kCalls = 2000;

// Both values are in microseconds; they stay 0 when there were no samples.
struct Figures {
    double median = 0;
    double p99 = 0;
};

// Takes its own copy because it sorts. With 2000 samples the median is index 1000, the upper of
// the two middle ones, and the 99th percentile is index 1980.
Figures figuresOf(std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    if (micros.empty()) return {};
    return {micros[micros.size() / 2], micros[std::min(micros.size() - 1, micros.size() * 99 / 100)]};
}

QCoro::Task<std::vector<double>> timeCalls(McpClient* client) {
    std::vector<double> micros;
    // One call is awaited before the next begins, so a sample holds no queueing behind other
    // calls. Building the arguments falls inside the timed span.
    for (int i = 0; i < kCalls; ++i) {
        const auto started = std::chrono::steady_clock::now();
        Json arguments{{"text", "call " + std::to_string(i)}};
        auto calling = client->callTool(QStringLiteral("echo"), std::move(arguments));
        co_await std::move(calling);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
    }
    co_return micros;
}

Figures sdkFigures(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{test::nodeProgram().toStdString(),
                                  test::peerScript("mcp_sdk_client.mjs").toStdString()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const test::ProcessResult run = test::run_process(argv, {}, 600s);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The false turns parse exceptions off: output that is not JSON gives a discarded value, which
    // is no object, and so ends as zero figures.
    const auto answer = nlohmann::json::parse(run.out, nullptr, false);
    if (!answer.is_object()) return {};
    return figuresOf(answer.at("micros").get<std::vector<double>>());
}

void print(const char* what, const Figures& ours, const Figures& sdk) {
    std::printf("mcp %s: ours median %.0f us p99 %.0f us, SDK median %.0f us p99 %.0f us\n", what, ours.median,
                ours.p99, sdk.median, sdk.p99);
}

TEST(McpClientBench, RoundTripsAgainstTheSdkClient) {
    const QStringList peer{test::peerScript("mcp_peer.mjs"), QStringLiteral("--transport"), QStringLiteral("stdio")};
    auto stdio = test::connectStdio(peer);
    const Figures oursStdio = figuresOf(test::runTask(timeCalls(stdio.client.get()), 600s));
    test::runTask(stdio.client->close());
    // After "--" comes the server's command line, the same program, script and transport flag that
    // connectStdio ran for our side.
    const Figures sdkStdio = sdkFigures({"stdio", std::to_string(kCalls), "--", test::nodeProgram().toStdString(),
                                         peer[0].toStdString(), "--transport", "stdio"});

    // Declared before both HTTP measurements, so one server process answers our client and then
    // the SDK's.
    test::HttpMcpPeer server;
    auto http = test::connectHttp(server.url("/mcp-json"));
    const Figures oursHttp = figuresOf(test::runTask(timeCalls(http.get()), 600s));
    test::runTask(http->close());
    const Figures sdkHttp = sdkFigures({"http", std::to_string(kCalls), server.url("/mcp-json")});

    print("stdio", oursStdio, sdkStdio);
    print("http", oursHttp, sdkHttp);
    const double stdioRatio = oursStdio.median / sdkStdio.median;
    const double httpRatio = oursHttp.median / sdkHttp.median;
    std::printf("figure mcp_stdio_ratio %.3f\nfigure mcp_http_ratio %.3f\n", stdioRatio, httpRatio);
    std::printf("mcp round-trip stdio ratio %.2f http ratio %.2f\n", stdioRatio, httpRatio);
}

}  // namespace
}  // namespace vorblen
