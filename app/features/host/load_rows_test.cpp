// The load settings' number rows typed at through Qt Test's key events.

#include "app/features/host/load_rows.h"

#include <QLineEdit>
#include <QTest>
#include <limits>

#include <gtest/gtest.h>

#include "tests/support/host_screens.h"

namespace vorblen {
namespace {

class LoadRowsTest : public test::HostScreensTest {};

TEST(GroupDigits, GroupsFromTheRight) {
    const std::vector<std::pair<qint64, QString>> cases = {
        {0, QStringLiteral("0")},
        {999, QStringLiteral("999")},
        {1000, QStringLiteral("1,000")},
        {131072, QStringLiteral("131,072")},
        {-1234567, QStringLiteral("-1,234,567")},
        {std::numeric_limits<qint64>::min(), QStringLiteral("-9,223,372,036,854,775,808")},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(groupDigits(value), text) << value;
}

// Each step types into the field (after clearing it when `clear`) and then expects what the row
// reported last, whether it reported at all, and the error under the field.
struct Typing {
    QString keys;
    bool clear = false;
    bool reports = false;
    std::optional<double> reported{};
    std::optional<QString> error{};
};

TEST_F(LoadRowsTest, NumberRowRefusesOutOfRangeAndKeepsTheLastAcceptedValue) {
    QWidget* parent = root();
    int reports = 0;
    std::optional<int> last = 4096;
    auto* row = new NumberRow(NumberRowSpec{.label = QStringLiteral("Logical batch size"),
                                            .automatic = 2048,
                                            .minimum = 32,
                                            .maximum = 65536,
                                            .onChanged = [&](std::optional<int> v) { ++reports, last = v; },
                                            .key = QStringLiteral("load-batch")},
                              parent);
    EXPECT_EQ(row->field()->placeholderText(), QStringLiteral("Auto (2048)"));
    EXPECT_EQ(row->field()->accessibleName(), QStringLiteral("Logical batch size"));
    const std::vector<Typing> steps = {
        {QStringLiteral("16"), false, false, 4096, QStringLiteral("32\u201365536")},
        {QStringLiteral("0"), false, true, 160, std::nullopt},
        {QStringLiteral("x-"), false, false, 160, std::nullopt},  // letters cannot be typed
        {QString(), true, true, std::nullopt, std::nullopt},
        {QStringLiteral("65536"), false, true, 65536, std::nullopt},
        {QStringLiteral("7"), false, false, 65536, QStringLiteral("32\u201365536")},
        {QStringLiteral("32"), true, true, 32, std::nullopt},
    };
    for (const auto& step : steps) {
        const int before = reports;
        if (step.clear) {
            row->field()->selectAll();
            QTest::keyClick(row->field(), Qt::Key_Backspace);
        }
        if (!step.keys.isEmpty()) QTest::keyClicks(row->field(), step.keys);
        SCOPED_TRACE(step.keys.toStdString());
        EXPECT_EQ(reports > before, step.reports);
        EXPECT_EQ(last ? std::optional<double>(*last) : std::nullopt, step.reported);
        EXPECT_EQ(row->errorText(), step.error);
        EXPECT_EQ(row->field()->accessibleDescription(), step.error.value_or(QString()));
    }
    EXPECT_EQ(row->field()->text(), QStringLiteral("32"));
}

TEST_F(LoadRowsTest, NumberRowTakesAResetUnlessAnEntryIsBeingCorrected) {
    QWidget* parent = root();
    auto* row = new NumberRow(
        NumberRowSpec{.label = QStringLiteral("Context length"), .value = 4096, .minimum = 2048, .maximum = 262144},
        parent);
    EXPECT_EQ(row->field()->text(), QStringLiteral("4096"));
    row->setValue(std::nullopt);
    EXPECT_EQ(row->field()->text(), QString());
    QTest::keyClicks(row->field(), QStringLiteral("12"));
    ASSERT_TRUE(row->invalid());
    row->setValue(8192);
    EXPECT_EQ(row->field()->text(), QStringLiteral("12"));
}

TEST_F(LoadRowsTest, DecimalRowsCheckTheirBoundsOrAskForAPositiveNumber) {
    QWidget* parent = root();
    std::optional<double> penalty;
    auto* bounded = new DecimalRow(DecimalRowSpec{.label = QStringLiteral("Presence penalty"),
                                                  .emptyLabel = QStringLiteral("Engine default"),
                                                  .minimum = -2.0,
                                                  .maximum = 2.0,
                                                  .onChanged = [&](std::optional<double> v) { penalty = v; }},
                                   parent);
    QTest::keyClicks(bounded->field(), QStringLiteral("-1.5"));
    EXPECT_EQ(penalty, -1.5);
    EXPECT_FALSE(bounded->invalid());
    bounded->field()->selectAll();
    QTest::keyClicks(bounded->field(), QStringLiteral("2.5"));
    EXPECT_EQ(penalty, 2.0);  // "2" on the way was accepted; "2.5" is not
    EXPECT_EQ(bounded->errorText(), QStringLiteral("-2 \u2013 2"));
    bounded->field()->selectAll();
    QTest::keyClick(bounded->field(), Qt::Key_Backspace);
    EXPECT_EQ(penalty, std::nullopt);
    EXPECT_FALSE(bounded->invalid());
    EXPECT_EQ(bounded->field()->placeholderText(), QStringLiteral("Engine default"));

    std::optional<double> base = 10000.0;
    auto* open = new DecimalRow(DecimalRowSpec{.label = QStringLiteral("RoPE frequency base"),
                                               .value = 10000.0,
                                               .emptyLabel = QStringLiteral("Model default"),
                                               .onChanged = [&](std::optional<double> v) { base = v; }},
                                parent);
    EXPECT_EQ(open->field()->text(), QStringLiteral("10000.0"));
    open->field()->selectAll();
    QTest::keyClicks(open->field(), QStringLiteral("-0"));  // the minus sign is dropped
    EXPECT_EQ(open->field()->text(), QStringLiteral("0"));
    EXPECT_EQ(open->errorText(), QStringLiteral("> 0"));
    EXPECT_EQ(base, 10000.0);
    QTest::keyClicks(open->field(), QStringLiteral(".5"));
    EXPECT_EQ(base, 0.5);
}

}  // namespace
}  // namespace vorblen
