// An independent QUIC dissector (tshark) reads a handshake we captured as valid QUIC version 1.
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "vorblen_net/quic/endpoint.h"
#include "vorblen_net/quic/testing/quic_testing.h"

namespace vorblen::net::quic {
namespace {

using namespace test;

// Looks for the name in each directory of PATH and checks only that it exists, not that it can be
// run. An unset PATH is treated as empty and gives false.
bool tshark_available() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty entry, as in "/usr/bin::/bin", is skipped; joined with the name it would search
        // the current directory.
        if (!dir.empty() && std::filesystem::exists(std::filesystem::path(dir) / "tshark")) return true;
    }
    return false;
}

TEST(QuicCapture, TsharkDecodesTheHandshakeAsQuicVersion1) {
    if (!tshark_available()) GTEST_SKIP() << "tshark is not installed; the capture cannot be checked";
    const auto server_identity = new_identity();
    auto capture = std::make_shared<CapturingSocket>(bind_loopback());
    std::vector<Endpoint> endpoints{Endpoint::server(net_runtime().executor(), capture, server_config(server_identity)),
                                    Endpoint::client(net_runtime().executor(), bind_loopback())};
    // The decode rule for tshark names this port, so that it reads the datagrams as QUIC whatever
    // the port number is.
    const uint16_t port = endpoints[0].local_address().port();
    const Bytes answer = run(echo_round_trip(
        endpoints[0], endpoints[1], client_config(new_identity(), server_identity.public_key), 2000, 5, "bye"));
    EXPECT_EQ(answer, pattern(2000, 5));
    close_and_expect_nothing_left(endpoints);

    test::TempDir dir;
    const auto file = dir.file("handshake.pcap");
    write_pcap(file, capture->captured());
    const std::string decode_as = "udp.port==" + std::to_string(port) + ",quic";
    // Prints one line for each captured packet that passes the quic filter, with the three fields
    // separated by tabs in the order given here.
    const auto fields =
        test::run_process({"tshark", "-n", "-r", file.string(), "-d", decode_as, "-Y", "quic", "-T", "fields", "-e",
                           "quic.header_form", "-e", "quic.long.packet_type", "-e", "quic.version"});
    ASSERT_EQ(fields.exit_code, 0) << fields.err;
    std::set<std::string> long_types;
    std::set<std::string> versions;
    int packets = 0;
    std::istringstream lines(fields.out);
    for (std::string line; std::getline(lines, line);) {
        ++packets;
        std::istringstream columns(line);
        std::string form, type, version;
        // Read only to step past the first column; the form itself is not checked.
        std::getline(columns, form, '\t');
        std::getline(columns, type, '\t');
        std::getline(columns, version, '\t');
        // Coalesced packets give one value each, comma-separated.
        for (auto* column : {&type, &version}) {
            // A type column of "0,2" adds both 0 and 2 to long_types. An empty column, as for a
            // datagram without long headers, yields no values and adds nothing.
            std::istringstream values(*column);
            for (std::string value; std::getline(values, value, ',');) {
                (column == &type ? long_types : versions).insert(value);
            }
        }
    }
    // The filter drops what tshark does not take for QUIC, so fewer lines than captured datagrams
    // means that some were not recognized.
    EXPECT_EQ(static_cast<size_t>(packets), capture->captured().size()) << "every datagram is QUIC to tshark";
    EXPECT_TRUE(long_types.count("0")) << "Initial packets\n" << fields.out;
    EXPECT_TRUE(long_types.count("2")) << "Handshake packets\n" << fields.out;
    // Comparing whole sets fails on an additional version as well as on none at all.
    EXPECT_EQ(versions, std::set<std::string>{"0x00000001"});

    // Without the keys tshark reads the headers only; what it can read must be well-formed.
    const auto malformed =
        test::run_process({"tshark", "-n", "-r", file.string(), "-d", decode_as, "-Y", "_ws.malformed"});
    // Checked before the output, because a tshark that failed to run could also leave the output
    // empty and look like success.
    ASSERT_EQ(malformed.exit_code, 0) << malformed.err;
    EXPECT_EQ(malformed.out, "") << "nothing malformed";
}

}  // namespace
}  // namespace vorblen::net::quic
