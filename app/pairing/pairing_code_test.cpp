/*
 * Checks fingerprints against fixed values and against digests computed by a separate peer
 * program, and pairing codes against scripted and real random draws. The scripted draws fix the
 * exact code and the bounds asked for; the random ones can be tested for shape alone.
 */
#include "app/pairing/pairing_code.h"

#include <QStringList>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "app/core/hex.h"
#include "app/pairing/pairing_words.h"
#include "tests/support/peers.h"

namespace vorblen {
namespace {

const std::string kZeroKey(32, '\0');

bool isChineseWord(const QString& word) {
    for (const char* listed : kChinesePairingWords) {
        if (word == QString::fromUtf8(listed)) return true;
    }
    return false;
}

bool isEnglishWord(const QString& word) {
    for (const char* listed : kEnglishPairingWords) {
        if (word == QString::fromUtf8(listed)) return true;
    }
    return false;
}

TEST(Fingerprint, OfTheZeroKey) {
    // The digest starts with bytes 66, 68, 7A and AD, which are 102, 104, 122 and 173; these index
    // "palm", "paper", "reef" and "breeze" in the English list below.
    EXPECT_EQ(fingerprintHex(kZeroKey), QStringLiteral("66687AAD"));
    EXPECT_EQ(fingerprintWords(kZeroKey, false), QStringLiteral("palm-paper-reef-breeze"));
    EXPECT_EQ(fingerprintWords(kZeroKey, true), QString::fromUtf8("白银-青铜-桃花-列车"));
}

TEST(Fingerprint, MatchesAnIndependentSha256) {
    // The random keys are drawn straight from libsodium, so it is initialised here first.
    ASSERT_GE(sodium_init(), 0);
    std::vector<std::string> keys;
    std::string input;
    for (int i = 0; i < 16; ++i) {
        std::string key(32, '\0');
        randombytes_buf(key.data(), key.size());
        keys.push_back(key);
        // One key per line in hexadecimal; the loop below reads one digest line per key in the
        // same order.
        input += hexOf(key).toStdString() + "\n";
    }
    const auto result = test::run_peer("digest_peer.mjs", {}, input);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::istringstream lines(result.out);
    for (const auto& key : keys) {
        std::string digest;
        ASSERT_TRUE(std::getline(lines, digest));
        // Eight hexadecimal digits are the first four bytes; upper-casing makes the case of the
        // peer's output irrelevant.
        const QString expected = QString::fromStdString(digest.substr(0, 8)).toUpper();
        EXPECT_EQ(fingerprintHex(key), expected);
        const std::string bytes = bytesOfHex(QString::fromStdString(digest));
        QStringList english;
        for (int i = 0; i < 4; ++i) {
            // Where char is signed, a byte above 127 would turn into a huge index without the
            // cast.
            english.append(QString::fromUtf8(kEnglishPairingWords[static_cast<unsigned char>(bytes[i])]));
        }
        EXPECT_EQ(fingerprintWords(key, false), english.join('-'));
    }
}

TEST(PairingCode, DrawsInOrderFromTheListsTheFlagSelects) {
    struct Case {
        const char* name;
        bool chinese;
        std::vector<uint32_t> draws;
        const char* code;
    };
    // Each case needs five draws, one per part. In the last one 32 becomes 42, entries 4 and 102
    // come from the Chinese list, 7 becomes 17, and 173 is "breeze" from the English list.
    const Case cases[] = {
        {"English, lowest draws", false, {0, 0, 0, 0, 0}, "10-amber-amber-10-amber"},
        {"English, highest draws", false, {89, 255, 254, 89, 255}, "99-tide-sunset-99-tide"},
        {"Chinese first words, English last", true, {32, 4, 102, 7, 173}, "42-沃布伦-白银-17-breeze"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::deque<uint32_t> draws(c.draws.begin(), c.draws.end());
        std::vector<uint32_t> bounds;
        const QString code = newPairingCode(c.chinese, [&](uint32_t bound) {
            bounds.push_back(bound);
            const uint32_t value = draws.front();
            draws.pop_front();
            return value;
        });
        EXPECT_EQ(code, QString::fromUtf8(c.code));
        // The bounds show the order as well: 90 for a number, 256 for a word.
        EXPECT_EQ(bounds, (std::vector<uint32_t>{90, 256, 256, 90, 256}));
    }
}

TEST(PairingCode, RandomCodesHaveTheirShape) {
    for (const bool chinese : {false, true}) {
        for (int i = 0; i < 200; ++i) {
            const QStringList parts = newPairingCode(chinese).split('-');
            // Five parts result only while no listed word contains "-".
            ASSERT_EQ(parts.size(), 5);
            for (const int at : {0, 3}) {
                EXPECT_EQ(parts[at].size(), 2);
                bool ok = false;
                const int number = parts[at].toInt(&ok);
                EXPECT_TRUE(ok && number >= 10 && number <= 99) << parts[at].toStdString();
            }
            for (const int at : {1, 2}) {
                EXPECT_TRUE(chinese ? isChineseWord(parts[at]) : isEnglishWord(parts[at]));
            }
            EXPECT_TRUE(isEnglishWord(parts[4]));
        }
    }
}

}  // namespace
}  // namespace vorblen
