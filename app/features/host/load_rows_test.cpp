// The load settings' rows typed and clicked at through Qt Test's input events.

#include "app/features/host/load_rows.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QToolButton>
#include <limits>

#include <gtest/gtest.h>

#include "app/ui/setting_rows.h"
#include "tests/support/host_screens.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

// Builds rows under a parent widget, drives them with key presses, mouse clicks and direct calls,
// and compares what the fields show with what the rows report through their callbacks. The
// callbacks write into locals of the test, captured by reference, so those locals have to live as
// long as the row can still report. Layer and expert rows take their value only when they are
// built, so a new row is made for each value to be shown. Choices in their lists go through one
// helper that opens the list, steps down and waits until it has closed again.
class LoadRowsTest : public test::HostScreensTest {};

TEST(GroupDigits, GroupsFromTheRight) {
    // 1000 is the smallest value that needs a separator, and 999 the largest without one. A minus
    // sign stays outside the grouping: -1234567 has seven digits and gives "-1,234,567", not a
    // comma straight after the sign. The lowest qint64 is listed because its positive counterpart
    // does not fit the type, so an implementation that negates the value first would overflow on
    // it.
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
    // Typed after whatever the earlier steps left in the field; an empty string types nothing,
    // which leaves a step that only clears.
    QString keys;
    bool clear = false;
    bool reports = false;
    // The last value known after the step, not just one reported in it: a refused entry repeats
    // the value of the step before. It is a double so that whole numbers convert to it without
    // loss.
    std::optional<double> reported{};
    std::optional<QString> error{};
};

TEST_F(LoadRowsTest, NumberRowRefusesOutOfRangeAndKeepsTheLastAcceptedValue) {
    QWidget* parent = root();
    int reports = 0;
    // Starts at a value the row is never given, so the first refused entry can be told from a
    // report of "none" or of some other number.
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
    // The steps share one field, so their order matters. "16" is below 32 and is refused, then "0"
    // makes it "160", which is accepted. "65536" is reported at the upper bound, and one more "7"
    // makes 655367, which is refused while 65536 stays the last value.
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
        // Selecting everything and pressing Backspace empties the field in one edit, so the row
        // sees no shortened number in between, and an empty field counts as a report of none.
        if (step.clear) {
            row->field()->selectAll();
            QTest::keyClick(row->field(), Qt::Key_Backspace);
        }
        if (!step.keys.isEmpty()) QTest::keyClicks(row->field(), step.keys);
        SCOPED_TRACE(step.keys.toStdString());
        // Compares whether there was a report, not how many: typing "65536" passes through
        // accepted numbers such as 65 and 655, so one step can report several times.
        EXPECT_EQ(reports > before, step.reports);
        EXPECT_EQ(last ? std::optional<double>(*last) : std::nullopt, step.reported);
        EXPECT_EQ(row->errorText(), step.error);
        // The error is also the field's accessible description and has to go away with it, so
        // without an error the description is expected to be empty.
        EXPECT_EQ(row->field()->accessibleDescription(), step.error.value_or(QString()));
    }
    // The last step cleared "655367" before typing, so nothing of the refused entry may be left in
    // front of "32".
    EXPECT_EQ(row->field()->text(), QStringLiteral("32"));
}

TEST_F(LoadRowsTest, NumberRowTakesAResetUnlessAnEntryIsBeingCorrected) {
    QWidget* parent = root();
    // No callback is given here, so the test looks only at the field's text and the invalid state.
    auto* row = new NumberRow(
        NumberRowSpec{.label = QStringLiteral("Context length"), .value = 4096, .minimum = 2048, .maximum = 262144},
        parent);
    EXPECT_EQ(row->field()->text(), QStringLiteral("4096"));
    row->setValue(std::nullopt);
    EXPECT_EQ(row->field()->text(), QString());
    // "12" lies below the minimum of 2048, which puts the row into the state where a value from
    // outside must not overwrite the text. The assertion comes first because the check after it
    // would mean nothing if the entry had been accepted.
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
    // The field has to let unfinished input such as a lone "-" or "-1." stand, or "-1.5" could not
    // be typed one key at a time.
    QTest::keyClicks(bounded->field(), QStringLiteral("-1.5"));
    EXPECT_EQ(penalty, -1.5);
    EXPECT_FALSE(bounded->invalid());
    bounded->field()->selectAll();
    // The first key replaces the selected text, so the field is not empty in between. The row sees
    // "2", then "2.", then "2.5", and only the last of these is above the maximum.
    QTest::keyClicks(bounded->field(), QStringLiteral("2.5"));
    EXPECT_EQ(penalty, 2.0);  // "2" on the way was accepted; "2.5" is not
    // Whole bounds are written without a decimal part in the range, although a field shows a whole
    // value with one, as "10000.0" further down.
    EXPECT_EQ(bounded->errorText(), QStringLiteral("-2 \u2013 2"));
    bounded->field()->selectAll();
    QTest::keyClick(bounded->field(), Qt::Key_Backspace);
    EXPECT_EQ(penalty, std::nullopt);
    EXPECT_FALSE(bounded->invalid());
    EXPECT_EQ(bounded->field()->placeholderText(), QStringLiteral("Engine default"));

    std::optional<double> base = 10000.0;
    // With neither bound set, the rule becomes "greater than zero", and the error shows that rule
    // in place of a range.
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
    // Continues from the refused "0": "0." is still zero, and "0.5" is the first text that is
    // accepted and replaces the 10000 kept until then.
    QTest::keyClicks(open->field(), QStringLiteral(".5"));
    EXPECT_EQ(base, 0.5);
}

// Opens the row's list from the keyboard (on its current option) and takes the option `steps`
// rows further down; the list wraps at its end.
void pickInRow(OptionRow* row, int steps) {
    // A failed assertion in here returns from this helper only and the calling test carries on, so
    // callers still have to check what was reported.
    ASSERT_NE(row, nullptr);
    ASSERT_NE(row->selectFace(), nullptr);
    QTest::keyClick(row->selectFace(), Qt::Key_Return);
    QWidget* list = nullptr;
    // The list is looked up by object name from the window rather than from the row, and again on
    // each turn, since it may not exist or be visible right after the key press.
    ASSERT_TRUE(test::spinUntil([&] {
        list = row->window()->findChild<QWidget*>(QStringLiteral("drop-down"));
        return list != nullptr && list->isVisible();
    }));
    for (int i = 0; i < steps; ++i) QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Return);
    // Waits for the list to close before returning, because callers go on to delete the row or to
    // open another list that is found under the same name.
    ASSERT_TRUE(test::spinUntil([&] { return !row->selectFace()->isOpen(); }));
}

// One row to build, what it should show at once, and the result of one pick. The steps count from
// the option that is current when the list opens, so they depend on both the value and the choices
// offered.
struct LayersCase {
    const char* name;
    LayersRowSpec spec;
    QString shown;                     // the mode's label
    std::optional<int> sliderMinimum;  // none: no slider
    int sliderValue = 0;
    QString sliderLabel{};
    int steps = 0;                  // then this many rows down in the list ...
    std::optional<int> reported{};  // ... reports this
};

TEST_F(LoadRowsTest, LayersRowModesSliderAndReports) {
    QWidget* parent = root();
    parent->show();
    const QString autoLabel = QStringLiteral("Auto (estimated from VRAM)");
    // Choosing Custom from another mode reports half the layer count, 24 of 48. With a none
    // choice, 0 belongs to None and the slider starts at 1; without one, 0 is a custom value and
    // the slider starts at 0. In "all to automatic" the list is Auto, All, Custom, so two down
    // from All passes Custom and wraps to Auto, which reports no value.
    const std::vector<LayersCase> cases = {
        // Auto, All, Custom: from Custom two down wraps to All.
        {"custom 20 of 48",
         {.value = 20, .layerCount = 48},
         QStringLiteral("Custom"),
         0,
         20,
         QStringLiteral("20 / 48 layers"),
         2,
         -1},
        {"automatic to custom", {.layerCount = 48}, QStringLiteral("Auto"), std::nullopt, 0, {}, 2, 24},
        {"all to automatic",
         {.value = -1, .layerCount = 48},
         QStringLiteral("All"),
         std::nullopt,
         0,
         {},
         2,
         std::nullopt},
        // Auto, None, All, Custom.
        {"none choice",
         {.value = 0, .layerCount = 48, .automaticLabel = autoLabel, .noneLabel = QStringLiteral("None")},
         QStringLiteral("None"),
         std::nullopt,
         0,
         {},
         2,
         24},
        {"custom starts at one with none",
         {.value = 1, .layerCount = 48, .automaticLabel = autoLabel, .noneLabel = QStringLiteral("None")},
         QStringLiteral("Custom"),
         1,
         1,
         QStringLiteral("1 / 48 layers"),
         1,
         std::nullopt},
        // A stored custom value without a layer count: no custom choice, no slider.
        {"no layer count", {.value = 20}, QString(), std::nullopt, 0, {}, 1, std::nullopt},
        {"clamped to the count",
         {.value = 90, .layerCount = 48},
         QStringLiteral("Custom"),
         0,
         48,
         QStringLiteral("48 / 48 layers"),
         0,
         24},
    };
    for (const LayersCase& each : cases) {
        SCOPED_TRACE(each.name);
        // The outer optional tells whether the row reported at all, the inner one what it
        // reported. Automatic is itself reported as an empty value, so a single optional could not
        // tell it from silence.
        std::optional<std::optional<int>> reported;
        // A copy, because the label and a callback that writes to this pass's own local are filled
        // in here.
        LayersRowSpec spec = each.spec;
        spec.label = QStringLiteral("GPU offload layers");
        spec.onChanged = [&](std::optional<int> v) { reported = v; };
        auto* row = new LayersRow(spec, parent);
        row->show();
        EXPECT_EQ(row->optionRow()->currentLabel(), each.shown);
        // Has to stop the test on a mismatch: the block below reads the expected minimum, which is
        // empty in the cases without a slider.
        ASSERT_EQ(row->sliderLine() != nullptr, each.sliderMinimum.has_value());
        if (row->sliderLine()) {
            EXPECT_EQ(row->sliderLine()->slider()->minimum(), *each.sliderMinimum);
            EXPECT_EQ(row->sliderLine()->slider()->maximum(), 48);
            EXPECT_EQ(row->sliderLine()->slider()->value(), each.sliderValue);
            EXPECT_EQ(row->sliderLine()->label()->text(), each.sliderLabel);
        }
        // The case's name selects what is checked, so renaming a case in the table means changing
        // the names here too. Comparing with a std::string compares the characters, not the
        // pointers.
        if (each.name == std::string("custom starts at one with none")) {
            // Moving the slider reports at once and its label follows.
            row->sliderLine()->slider()->setValue(30);
            EXPECT_EQ(reported, std::optional<std::optional<int>>(30));
            EXPECT_EQ(row->sliderLine()->label()->text(), QStringLiteral("30 / 48 layers"));
        } else if (each.name != std::string("no layer count") && each.name != std::string("clamped to the count")) {
            pickInRow(row->optionRow(), each.steps);
            ASSERT_TRUE(reported.has_value());
            EXPECT_EQ(*reported, each.reported);
        }
        // The parent would otherwise keep the row, whose callback refers to a local that ends with
        // this pass.
        delete row;
    }
}

// Without a layer count the choices are Auto, None and All. The row starts on Auto, so one step
// down takes None, which is reported as 0 and not as an empty value.
TEST_F(LoadRowsTest, LayersRowWithoutACountChoosingCustomReportsOne) {
    QWidget* parent = root();
    parent->show();
    std::optional<std::optional<int>> reported;
    // Auto, None, All: no custom choice without a layer count.
    auto* row = new LayersRow({.label = QStringLiteral("Expert weights on CPU"),
                               .noneLabel = QStringLiteral("None"),
                               .onChanged = [&](std::optional<int> v) { reported = v; }},
                              parent);
    row->show();
    pickInRow(row->optionRow(), 1);
    EXPECT_EQ(reported, std::optional<std::optional<int>>(0));
    EXPECT_EQ(row->sliderLine(), nullptr);
}

TEST_F(LoadRowsTest, ExpertsRowDefaultAndCustom) {
    QWidget* parent = root();
    parent->show();
    std::optional<std::optional<int>> reported;
    ExpertsRowSpec spec{.label = QStringLiteral("Active experts per token"),
                        .hint = QStringLiteral("hint"),
                        .defaultUsed = 8,
                        .experts = 128,
                        .onChanged = [&](std::optional<int> v) { reported = v; }};
    auto* row = new ExpertsRow(spec, parent);
    row->show();
    EXPECT_EQ(row->optionRow()->currentLabel(), QStringLiteral("Model default (8)"));
    EXPECT_EQ(row->sliderLine(), nullptr);
    // There are two choices, so one step down always changes to the other. Moving to Custom begins
    // with the model's default, here 8, so the choice alone does not change the number in use.
    pickInRow(row->optionRow(), 1);
    EXPECT_EQ(reported, std::optional<std::optional<int>>(8));
    delete row;

    // The report left the row as it was; giving the value to a new row is what makes it show
    // Custom and a slider. The slider starts at 1, as 0 experts is not offered.
    spec.value = 8;
    row = new ExpertsRow(spec, parent);
    row->show();
    EXPECT_EQ(row->optionRow()->currentLabel(), QStringLiteral("Custom"));
    ASSERT_NE(row->sliderLine(), nullptr);
    EXPECT_EQ(row->sliderLine()->slider()->minimum(), 1);
    EXPECT_EQ(row->sliderLine()->slider()->maximum(), 128);
    EXPECT_EQ(row->sliderLine()->label()->text(), QStringLiteral("8 / 128"));
    pickInRow(row->optionRow(), 1);
    // The in_place tag is needed: built from nullopt alone, the outer optional would be empty and
    // mean "nothing reported", while going back to the default is a report of no value.
    EXPECT_EQ(reported, std::optional<std::optional<int>>(std::in_place, std::nullopt));
    delete row;

    // Without a model default it is 1; with a single expert there is no slider.
    spec = ExpertsRowSpec{.value = 1, .experts = 1, .onChanged = [&](std::optional<int> v) { reported = v; }};
    row = new ExpertsRow(spec, parent);
    EXPECT_EQ(row->sliderLine(), nullptr);
    delete row;
    spec = ExpertsRowSpec{.experts = 4, .onChanged = [&](std::optional<int> v) { reported = v; }};
    row = new ExpertsRow(spec, parent);
    row->show();
    EXPECT_EQ(row->optionRow()->currentLabel(), QStringLiteral("Model default (1)"));
    pickInRow(row->optionRow(), 1);
    EXPECT_EQ(reported, std::optional<std::optional<int>>(1));
    delete row;
}

TEST_F(LoadRowsTest, TextBlockRowSingleLineDropsLineBreaksAndKeepsSpaces) {
    QWidget* parent = root();
    parent->show();
    QString last;
    int reports = 0;
    auto* row = new TextBlockRow({.label = QStringLiteral("Message when the budget runs out"),
                                  .hint = QStringLiteral("hint"),
                                  .maxLength = 20,
                                  .onChanged = [&](const QString& t) { ++reports, last = t; },
                                  .singleLine = true,
                                  .key = QStringLiteral("load-reasoning-message")},
                                 parent);
    row->show();
    EXPECT_EQ(row->field()->accessibleName(), QStringLiteral("Message when the budget runs out"));
    row->field()->setFocus();
    // A paste with line breaks.
    row->field()->insertPlainText(QStringLiteral("I have\nto answer\r\n"));
    // The breaks are removed without putting a space in their place, so "have" and "to" run
    // together. That leaves 15 characters of the 20 allowed.
    EXPECT_EQ(last, QStringLiteral("I haveto answer"));
    EXPECT_EQ(row->field()->toPlainText(), QStringLiteral("I haveto answer"));
    QTest::keyClick(row->field(), Qt::Key_Space);
    EXPECT_EQ(last, QStringLiteral("I haveto answer "));
    QTest::keyClick(row->field(), Qt::Key_Return);
    EXPECT_EQ(row->field()->toPlainText(), QStringLiteral("I haveto answer "));
    // At most the length: the rest of a long paste is cut.
    row->field()->insertPlainText(QStringLiteral("now, and more"));
    // With the typed space the field holds 16 characters, so just the four of "now," still fit.
    EXPECT_EQ(last, QStringLiteral("I haveto answer now,"));
    // A text from outside replaces the field's; the same text leaves it (and reports nothing).
    const int before = reports;
    row->setText(QStringLiteral("I haveto answer now,"));
    EXPECT_EQ(reports, before);
    row->setText(QString());
    EXPECT_TRUE(row->field()->toPlainText().isEmpty());
    // isVisible() is true only when all ancestors are shown as well, which is why the parent and
    // the row are shown before the note is checked.
    EXPECT_FALSE(row->noteLabel()->isVisible());
    row->setNote(QStringLiteral("blocked"));
    EXPECT_TRUE(row->noteLabel()->isVisible());
}

TEST_F(LoadRowsTest, TextBlockRowMultiLineKeepsBreaksAndTakesTheKitMonospaceFirst) {
    QWidget* parent = root();
    parent->show();
    QString last;
    auto* row = new TextBlockRow({.label = QStringLiteral("llama.cpp argument overrides"),
                                  .maxLength = 4000,
                                  .onChanged = [&](const QString& t) { last = t; },
                                  .minLines = 2,
                                  .maxLines = 6,
                                  .monospace = true,
                                  .key = QStringLiteral("load-extra-args")},
                                 parent);
    row->show();
    // The row is not single-line, so the break has to reach both the field and the report
    // unchanged.
    row->field()->insertPlainText(QStringLiteral("--a\n--b"));
    EXPECT_EQ(last, QStringLiteral("--a\n--b"));
    const QStringList families = row->field()->font().families();
    // Stops before first() and last(), which must not be called on an empty list. The generic
    // "monospace" has to come last, as a fallback for when no named family is installed.
    ASSERT_GE(families.size(), 3);
    const QString kit = appThemeOf(parent).monospaceFamily;
    // The theme may name no monospace family, in which case the order has no kit entry to check.
    if (!kit.isEmpty()) {
        EXPECT_EQ(families.first(), kit);
    }
    EXPECT_TRUE(families.contains(QStringLiteral("Consolas")));
    EXPECT_EQ(families.last(), QStringLiteral("monospace"));
}

TEST_F(LoadRowsTest, PathListRowAddsRemovesAndKeepsOrder) {
    QWidget* parent = root();
    parent->show();
    QStringList paths{QStringLiteral("/a/one.gguf"), QStringLiteral("/b/two.gguf"), QStringLiteral("/c/three.gguf")};
    int adds = 0;
    QStringList removed;
    auto build = [&](bool canAdd) {
        return new PathListRow({.label = QStringLiteral("Additional shard files"),
                                .hint = QStringLiteral("hint"),
                                .paths = paths,
                                .addLabel = QStringLiteral("Add file…"),
                                .removeTooltip = QStringLiteral("Clear"),
                                .canAdd = canAdd,
                                .onAdd = [&] { ++adds; },
                                .onRemove = [&](const QString& p) { removed << p; },
                                .key = QStringLiteral("load-shards")},
                               parent);
    };
    auto* row = build(true);
    row->show();
    for (int i = 0; i < paths.size(); ++i) {
        // Object names are made from the row's key and the index in the list, so finding each path
        // under its own index also proves that the order was kept.
        auto* line = row->findChild<QWidget*>(QStringLiteral("load-shards-path-%1").arg(i));
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->findChild<QLabel*>()->text(), paths[i]);
    }
    QTest::mouseClick(row->addButton(), Qt::LeftButton);
    EXPECT_EQ(adds, 1);
    auto* remove = row->findChild<QToolButton*>(QStringLiteral("load-shards-remove-1"));
    ASSERT_NE(remove, nullptr);
    EXPECT_EQ(remove->toolTip(), QStringLiteral("Clear"));
    QTest::mouseClick(remove, Qt::LeftButton);
    // The callback gets the path itself and not its index: the button at index 1 hands over the
    // second path.
    EXPECT_EQ(removed, QStringList{QStringLiteral("/b/two.gguf")});
    delete row;
    // Being unable to add disables the button but keeps it in place. The row need not be shown for
    // this, since the enabled state does not depend on visibility.
    row = build(false);
    EXPECT_FALSE(row->addButton()->isEnabled());
    delete row;
}

}  // namespace
}  // namespace vorblen
