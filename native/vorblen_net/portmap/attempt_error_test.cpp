/*
 * Checks the failure values, their ranking and the judgement of external addresses with tables of
 * cases. Each test walks its table in one loop and puts the current row into the failure message
 * through SCOPED_TRACE. Expected failures are compared as whole AttemptError values, so a wrong
 * text or scope fails a row just as a wrong kind does. The tests need no network: error codes and
 * addresses are built by hand.
 */
#include "vorblen_net/portmap/attempt_error.h"

#include <cerrno>
#include <ostream>

#include <asio/error.hpp>
#include <gtest/gtest.h>

namespace vorblen::net {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AttemptError and outside the unnamed one. The cast is needed because a scoped enum does not
// stream by itself; the number is the enumerator's position, so Refused prints as 1.
void PrintTo(const AttemptError& error, std::ostream* out) {
    *out << "{kind " << static_cast<int>(error.kind) << ", \"" << error.text << "\", "
         << address_scope_name(error.scope) << "}";
}

namespace {

// Shared by the first two tests: as inputs to the ranking there, and as the expected result for
// codes that mean silence here.
const AttemptError kSilent = AttemptError::no_response();
const AttemptError kPcpRefused = AttemptError::refused("pcp");
const AttemptError kUpnpRefused = AttemptError::refused("upnp");
const AttemptError kUnreachable = AttemptError::io("network unreachable");
const AttemptError kDenied = AttemptError::io("permission denied");
const AttemptError kCarrierNat = AttemptError::not_public(AddressScope::carrier_nat);
const AttemptError kPrivate = AttemptError::not_public(AddressScope::private_);

TEST(FinalPortmapError, RanksWhatTheRoutersSaid) {
    struct Case {
        const char* name;
        std::vector<AttemptError> errors;
        bool has_gateway;
        const char* text;
    };
    // Most rows place the winner after or among weaker failures, so code that simply took the
    // first or last entry would fail. In the first row NotPublic comes last, behind a refusal and
    // a silence, and still decides the text. The rows with has_gateway false show which failures a
    // missing gateway hides: silence and I/O errors, but not the port refusal.
    const Case cases[] = {
        {"another NAT beyond, even after a refusal", {kPcpRefused, kSilent, kPrivate}, true, "not_public:private"},
        {"the first of two not-public wins", {kCarrierNat, kPrivate}, true, "not_public:carrier_nat"},
        {"a refusal outranks silence", {kSilent, kUpnpRefused, kSilent}, true, "refused:upnp"},
        {"the first refusal wins", {kPcpRefused, kSilent, kUpnpRefused}, true, "refused:pcp"},
        {"port refusal", {AttemptError::refused("port")}, false, "refused:port"},
        {"no gateway outranks silence", {kSilent}, false, "no_gateway"},
        {"no gateway outranks an I/O failure", {kUnreachable}, false, "no_gateway"},
        {"all silent", {kSilent, kSilent, kSilent}, true, "timeout"},
        {"silence outranks an I/O failure", {kUnreachable, kUnreachable, kSilent}, true, "timeout"},
        {"nothing tried", {}, true, "timeout"},
        {"the first I/O failure", {kUnreachable, kDenied, kUnreachable}, true, "io:network unreachable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
        EXPECT_EQ(final_portmap_error(c.errors, c.has_gateway), c.text);
    }
}

TEST(AttemptErrorFromIo, NoAnswerKindsAreSilenceTheRestKeepTheirText) {
    struct Case {
        std::error_code error;
        AttemptError expected;
    };
    // The same errno value is built in two categories, because is_system_error has to accept both;
    // ENETUNREACH is tried in each.
    const auto system = [](int value) { return std::error_code(value, std::system_category()); };
    const auto asio_system = [](int value) { return std::error_code(value, asio::error::get_system_category()); };
    // EWOULDBLOCK has the same value as EAGAIN on Linux, so it lands on that case of the switch.
    // EROFS is a system error the switch does not list and therefore gets "other error". The last
    // two rows come from Asio's own categories: eof has a text of its own, while not_found falls
    // through to "uncategorized error".
    const Case cases[] = {
        {system(ECONNREFUSED), kSilent},
        {system(ECONNRESET), kSilent},
        {system(EWOULDBLOCK), kSilent},
        {system(ETIMEDOUT), kSilent},
        {asio::error::timed_out, kSilent},
        {asio::error::connection_refused, kSilent},
        {asio_system(ENETUNREACH), AttemptError::io("network unreachable")},
        {system(ENETUNREACH), AttemptError::io("network unreachable")},
        {system(EHOSTUNREACH), AttemptError::io("host unreachable")},
        {system(EACCES), AttemptError::io("permission denied")},
        {system(EPERM), AttemptError::io("permission denied")},
        {system(EADDRNOTAVAIL), AttemptError::io("address not available")},
        {system(EADDRINUSE), AttemptError::io("address in use")},
        {system(ENETDOWN), AttemptError::io("network down")},
        {system(EINVAL), AttemptError::io("invalid input parameter")},
        {system(EMFILE), AttemptError::io("too many open files")},
        {system(ENOMEM), AttemptError::io("out of memory")},
        {system(EINTR), AttemptError::io("operation interrupted")},
        {system(ENOENT), AttemptError::io("entity not found")},
        {system(EPIPE), AttemptError::io("broken pipe")},
        {system(ENOTCONN), AttemptError::io("not connected")},
        {system(ECONNABORTED), AttemptError::io("connection aborted")},
        {system(EEXIST), AttemptError::io("entity already exists")},
        {system(ENOSYS), AttemptError::io("unsupported")},
        {system(EINPROGRESS), AttemptError::io("in progress")},
        {system(EROFS), AttemptError::io("other error")},
        {asio::error::eof, AttemptError::io("unexpected end of file")},
        {asio::error::not_found, AttemptError::io("uncategorized error")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.message());
        EXPECT_EQ(attempt_error_from_io(c.error), c.expected);
    }
}

TEST(CheckExternal, AcceptsOnlyAGlobalAddressWithAPort) {
    struct Case {
        const char* address;
        uint16_t port;
        // nullopt means that the address and port are expected to be accepted.
        std::optional<AttemptError> error;
    };
    const Case cases[] = {
        {"198.20.0.2", 40000, std::nullopt},
        {"2001:4860::8888", 443, std::nullopt},
        {"100.64.0.1", 40000, AttemptError::not_public(AddressScope::carrier_nat)},
        {"192.168.1.1", 40000, AttemptError::not_public(AddressScope::private_)},
        {"0.0.0.0", 40000, AttemptError::not_public(AddressScope::other)},
        {"fd12:3456::1", 40000, AttemptError::not_public(AddressScope::unique_local)},
        {"198.20.0.2", 0, AttemptError::refused("port")},
        {"10.0.0.1", 0, AttemptError::not_public(AddressScope::private_)},  // the scope is the worse news
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " port " + std::to_string(c.port));
        const auto address = asio::ip::make_address(c.address);
        const auto outcome = check_external(address, c.port);
        if (c.error) {
            // ASSERT is needed here and below, since std::get on the other alternative would
            // throw.
            ASSERT_TRUE(failed(outcome));
            EXPECT_EQ(std::get<AttemptError>(outcome), *c.error);
        } else {
            ASSERT_FALSE(failed(outcome));
            // An accepted result must carry the address and port unchanged.
            EXPECT_EQ(std::get<asio::ip::udp::endpoint>(outcome), asio::ip::udp::endpoint(address, c.port));
        }
    }
}

}  // namespace
}  // namespace vorblen::net
