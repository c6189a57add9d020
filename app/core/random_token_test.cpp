/*
 * Checks the token's length, alphabet and distinctness over repeated draws, then the lengths for
 * short and empty requests.
 */
#include "app/core/random_token.h"

#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

namespace vorblen {
namespace {

TEST(RandomToken, IsBase64UrlWithoutPadding) {
    const QRegularExpression alphabet(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]*")));
    QSet<QString> seen;
    for (int i = 0; i < 64; ++i) {
        const QString token = randomToken();
        EXPECT_EQ(token.size(), 43);
        EXPECT_TRUE(alphabet.match(token).hasMatch()) << token.toStdString();
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 64);
    // Unpadded base64 needs 4n/3 characters, rounded up: 24 bytes give 32 and 1 byte gives 2.
    EXPECT_EQ(randomToken(24).size(), 32);
    EXPECT_EQ(randomToken(1).size(), 2);
    EXPECT_EQ(randomToken(0), QString());
}

}  // namespace
}  // namespace vorblen
