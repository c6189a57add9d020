/*
 * Runs isPrivateAddress over one table of literal addresses from both families, then over a null
 * address. Several rows sit just inside or outside a range, so a mask that is wrong by one bit
 * shows up.
 */
#include "app/core/private_address.h"

#include <QHostAddress>

#include <gtest/gtest.h>

namespace vorblen {
namespace {

TEST(PrivateAddress, ClassifiesBothFamilies) {
    struct Case {
        const char* address;
        bool isPrivate;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.255.0.9", true},
        {"10.0.0.5", true},
        {"0.1.2.3", true},
        {"100.64.0.1", true},
        {"100.127.255.255", true},
        {"100.128.0.1", false},
        {"100.63.255.255", false},
        {"169.254.10.1", true},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"172.32.0.1", false},
        {"172.15.255.255", false},
        {"192.168.1.1", true},
        {"192.169.0.1", false},
        {"224.0.0.1", true},
        {"239.255.255.250", true},
        {"240.0.0.1", true},
        {"255.255.255.255", true},
        {"8.8.8.8", false},
        {"1.1.1.1", false},
        {"::1", true},
        {"::", true},
        {"fe80::1", true},
        {"ff02::1", true},
        {"fd00::1", true},
        {"fc00::1", true},
        {"2001:db8::1", false},
        {"2606:4700::1111", false},
        {"3fff:ffff::1", false},
        {"4000::1", true},
        {"1fff::1", true},
        {"::ffff:10.0.0.1", true},
        {"::ffff:8.8.8.8", false},
        {"::ffff:127.0.0.1", true},
        {"64:ff9b::c0a8:101", true},
        {"64:ff9b::808:808", false},
        {"64:ff9b:1::808:808", true},
        {"::8.8.8.8", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const QHostAddress address(QString::fromLatin1(c.address));
        // A mistyped literal would parse to a null address, which counts as private and would let
        // a row expecting true pass unnoticed.
        ASSERT_FALSE(address.isNull());
        EXPECT_EQ(isPrivateAddress(address), c.isPrivate);
    }
    EXPECT_TRUE(isPrivateAddress(QHostAddress()));
}

}  // namespace
}  // namespace vorblen
