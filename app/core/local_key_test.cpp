/*
 * Checks a new key's form and that two calls differ; 24 bytes give 24 / 3 * 4 = 32 base64url
 * characters.
 */
#include "app/core/local_key.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace vorblen {
namespace {

TEST(LocalKey, IsThePrefixAndTwentyFourRandomBytes) {
    const QRegularExpression form(QRegularExpression::anchoredPattern(QStringLiteral("vb-[A-Za-z0-9_-]{32}")));
    const QString first = newLocalKey();
    EXPECT_TRUE(form.match(first).hasMatch()) << first.toStdString();
    EXPECT_NE(newLocalKey(), first);
}

}  // namespace
}  // namespace vorblen
