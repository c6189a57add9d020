// One notice of a host server's notices stream as the table posts it, read back by the tests
// that start hosts through the dlopened library. Header-only.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/ffi_caller.h"
#include "vorblen_net/bytes.h"

namespace vorblen::test {

// The kinds of notice.
inline constexpr int32_t kPaired = 0, kPairingFailed = 1, kChat = 2, kCall = 3;

struct HostNotice {
    int32_t kind = -1;
    int64_t id = 0;
    net::Bytes device_key;
    std::string device_name;
    std::string detail;
    std::string method;
    std::string body;
    bool stream = false;
};

// The notice in a success message's payload; fails the test when bytes are left over.
inline HostNotice read_host_notice(net::ByteView payload) {
    ResultDecoder decoder(payload);
    HostNotice notice;
    notice.kind = decoder.i32();
    notice.id = decoder.i64();
    notice.device_key = decoder.bytes();
    notice.device_name = decoder.text();
    notice.detail = decoder.text();
    notice.method = decoder.text();
    notice.body = decoder.text();
    notice.stream = decoder.boolean();
    EXPECT_TRUE(decoder.at_end());
    return notice;
}

}  // namespace vorblen::test
