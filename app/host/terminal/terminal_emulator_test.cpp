/*
 * Feeds bytes to the emulator as a program would and reads the result back, with no shell or
 * process behind it. Apart from the key-name lookup, the tests build fresh emulators, so no screen
 * state passes from one case to the next. Output is checked through cells, rows, cursor and title,
 * while input and sizes are checked through what the two callbacks collect. The last tests aim at
 * bytes that are malformed, oversized or cut at awkward places.
 */
#include "app/host/terminal/terminal_emulator.h"

#include <QDir>
#include <QFile>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace vorblen {
namespace {

TEST(TerminalEmulator, StartsAtEightyByTwentyFourAndShowsWhatItIsFed) {
    TerminalEmulator screen;
    EXPECT_EQ(screen.columns(), 80);
    EXPECT_EQ(screen.rows(), 24);
    int changed = 0;
    QObject::connect(&screen, &TerminalEmulator::changed, [&] { ++changed; });
    screen.feed(QByteArray("one\r\ntwo  "));
    // Two lines arrived in one feed, yet the signal is expected once: a change is announced per
    // call, not per line or character.
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(screen.rowText(0), "one");
    EXPECT_EQ(screen.rowText(1), "two");  // trailing blanks cut
    EXPECT_EQ(screen.cursor().row, 1);
    // The two blanks that rowText() cuts still moved the cursor: "two" and two spaces end at
    // column 5.
    EXPECT_EQ(screen.cursor().column, 5);
}

TEST(TerminalEmulator, JoinsACharacterSplitBetweenFeeds) {
    TerminalEmulator screen;
    // é is C3 A9 and 界 is E7 95 8C, so the first cut falls after one byte of two and the second
    // after two bytes of three.
    screen.feed(QByteArray("caf\xC3"));
    screen.feed(QByteArray("\xA9 \xE7\x95"));
    screen.feed(QByteArray("\x8C!"));
    EXPECT_EQ(screen.rowText(0), QStringLiteral("café 界!"));
    // Columns 0 to 4 hold "café" and a space, so the wide character takes 5 and 6 and "!" lands in
    // 7.
    EXPECT_EQ(screen.cell(0, 5).width, 2);
    EXPECT_EQ(screen.cell(0, 7).text, "!");
    // Malformed bytes become replacement characters; a cut start followed by no rest too.
    screen.feed(QByteArray("\r\na\xFF\xC3"));
    // "b" cannot continue the C3 held from the last feed, so that byte becomes a replacement
    // character of its own and "b" is kept.
    screen.feed(QByteArray("b"));
    EXPECT_EQ(screen.rowText(1), QStringLiteral("a\uFFFD\uFFFDb"));
}

TEST(TerminalEmulator, CellsCarryColoursAndAttributes) {
    TerminalEmulator screen;
    // Four cells in a row: a plain one, bright black (90, palette index 8), bold and underlined
    // red on green, then a direct colour in reverse. The resets between them keep one cell's
    // attributes out of the next.
    screen.feed(QByteArray("a\x1b[90mb\x1b[0m\x1b[1;4;31;42mc\x1b[0m\x1b[38;2;1;2;3;7md"));
    const TerminalCell plain = screen.cell(0, 0);
    EXPECT_TRUE(plain.foreground.isDefault);
    EXPECT_TRUE(plain.background.isDefault);
    EXPECT_FALSE(plain.bold);
    const TerminalCell grey = screen.cell(0, 1);
    EXPECT_FALSE(grey.foreground.isDefault);
    EXPECT_EQ(grey.foreground.index, 8);
    const TerminalCell red = screen.cell(0, 2);
    EXPECT_EQ(red.foreground.index, 1);
    EXPECT_EQ(red.background.index, 2);
    EXPECT_TRUE(red.bold);
    EXPECT_TRUE(red.underline);
    const TerminalCell direct = screen.cell(0, 3);
    EXPECT_EQ(direct.foreground.index, -1);
    EXPECT_EQ(direct.foreground.red, 1);
    EXPECT_EQ(direct.foreground.green, 2);
    EXPECT_EQ(direct.foreground.blue, 3);
    EXPECT_TRUE(direct.reverse);
    EXPECT_TRUE(screen.cell(0, 4).text.isEmpty());
    EXPECT_TRUE(screen.cell(99, 0).text.isEmpty());  // outside: blank
}

TEST(TerminalEmulator, KeepsTenThousandLinesOfScrollBack) {
    TerminalEmulator screen;
    QByteArray lines;
    for (int i = 0; i < 10'100; ++i) lines += "line " + QByteArray::number(i) + "\r\n";
    screen.feed(lines);
    EXPECT_EQ(screen.scrollbackSize(), TerminalEmulator::kScrollbackLines);
    // 10,100 lines and the empty row with the cursor: the screen holds the last 23.
    EXPECT_EQ(screen.rowText(0), "line 10077");
    EXPECT_EQ(screen.rowText(-1), "line 10076");
    EXPECT_EQ(screen.rowText(-10'000), "line 77");
    EXPECT_TRUE(screen.rowText(-10'001).isEmpty());
    EXPECT_EQ(screen.selectionText({-2, 5}, {0, 4}), "10075\nline 10076\nline");
    EXPECT_EQ(screen.selectionText({0, 4}, {-2, 5}), "10075\nline 10076\nline");
}

TEST(TerminalEmulator, AResizeKeepsTheScrollBack) {
    TerminalEmulator screen;
    QByteArray lines;
    for (int i = 0; i < 30; ++i) lines += "row " + QByteArray::number(i) + "\r\n";
    screen.feed(lines);
    // 30 lines and the cursor's row make 31. The screen holds 24, so rows 0 to 6 have scrolled
    // off.
    ASSERT_EQ(screen.scrollbackSize(), 7);
    // 31 rows would have room for all seven scrolled lines, but none may come back: "row 7" stays
    // on top and "row 29" stays at 22.
    screen.resize(80, 31);
    EXPECT_EQ(screen.scrollbackSize(), 7);
    EXPECT_EQ(screen.rowText(-1), "row 6");
    EXPECT_EQ(screen.rowText(0), "row 7");
    EXPECT_EQ(screen.rowText(22), "row 29");
    screen.resize(40, 10);
    EXPECT_EQ(screen.rowText(-1).isEmpty(), false);
    EXPECT_EQ(screen.rows(), 10);
}

TEST(TerminalEmulator, EncodesKeysTextAndPastesForTheProgram) {
    struct Case {
        const char* name;
        std::function<void(TerminalEmulator&)> act;
        QByteArray sent;
    };
    // The 5 in the Ctrl-Up sequence is 1 plus the control modifier's 4. Ctrl with "c" (0x63) keeps
    // the low five bits, 0x03. The cursor report counts from 1, so column 2 after "ab" is reported
    // as 3.
    const std::vector<Case> cases = {
        {"enter", [](TerminalEmulator& s) { s.sendKey(TerminalKey::Enter); }, "\r"},
        {"up", [](TerminalEmulator& s) { s.sendKey(TerminalKey::Up); }, "\x1b[A"},
        {"ctrl up", [](TerminalEmulator& s) { s.sendKey(TerminalKey::Up, ControlModifier); }, "\x1b[1;5A"},
        {"f5", [](TerminalEmulator& s) { s.sendKey(TerminalKey::F5); }, "\x1b[15~"},
        {"ctrl c", [](TerminalEmulator& s) { s.sendText(QStringLiteral("c"), ControlModifier); }, "\x03"},
        {"alt x", [](TerminalEmulator& s) { s.sendText(QStringLiteral("x"), AltModifier); }, "\x1bx"},
        {"text", [](TerminalEmulator& s) { s.sendText(QStringLiteral("é!")); }, "\xC3\xA9!"},
        {"plain paste", [](TerminalEmulator& s) { s.paste(QStringLiteral("a\nb\r\nc")); }, "a\rb\rc"},
        {"bracketed paste",
         [](TerminalEmulator& s) {
             s.feed(QByteArray("\x1b[?2004h"));
             s.paste(QStringLiteral("ls\n"));
         },
         "\x1b[200~ls\r\x1b[201~"},
        {"end-of-paste markers inside a paste, also one that removing another would form",
         [](TerminalEmulator& s) {
             s.feed(QByteArray("\x1b[?2004h"));
             // Taking out the inner marker joins "\x1b[20" and "1~" into a new one. One pass would
             // leave it in, and the program would take the paste as ended there.
             s.paste(QStringLiteral("echo a\x1b[201~\ntouch x\n\x1b[20\x1b[201~1~"));
         },
         "\x1b[200~echo a\rtouch x\r\x1b[201~"},
        {"cursor report asked by the program", [](TerminalEmulator& s) { s.feed(QByteArray("ab\x1b[6n")); },
         "\x1b[1;3R"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalEmulator screen;
        QByteArray sent;
        // Set before the action, because a feed can also produce input, as the cursor report does.
        screen.setInputCallback([&](const QByteArray& bytes) { sent += bytes; });
        c.act(screen);
        EXPECT_EQ(sent, c.sent);
    }
}

TEST(TerminalEmulator, ResizesToTwoColumnsAtLeastAndTellsTheCallback) {
    TerminalEmulator screen;
    std::vector<std::pair<int, int>> sizes;
    screen.setResizeCallback([&](int columns, int rows) { sizes.emplace_back(columns, rows); });
    screen.resize(100, 30);
    screen.resize(0, -4);
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{100, 30}, {2, 1}}));
    EXPECT_EQ(screen.columns(), 2);
    EXPECT_EQ(screen.rows(), 1);
    // A wide character in the narrowest screen, which libvterm could not take in one column.
    screen.feed(QByteArray("\xe6\xad\xad\xf0\x9f\x98\x80x\r\n\xe6\xad\xad"));
    // Each wide character fills the whole two-column row, so everything before the last one has
    // scrolled off.
    EXPECT_EQ(screen.rowText(0), QStringLiteral("\u6b6d"));
}

TEST(TerminalEmulator, TakesTheTitleAProgramSets) {
    TerminalEmulator screen;
    screen.feed(QByteArray("\x1b]2;build \xC3\xA9\x07"));
    EXPECT_EQ(screen.title(), QStringLiteral("build é"));
    EXPECT_TRUE(screen.cursorVisible());
    screen.feed(QByteArray("\x1b[?25l"));
    EXPECT_FALSE(screen.cursorVisible());
}

TEST(TerminalEmulator, NamesKeys) {
    EXPECT_EQ(terminalKeyNamed(QStringLiteral("Enter")), TerminalKey::Enter);
    EXPECT_EQ(terminalKeyNamed(QStringLiteral("F12")), TerminalKey::F12);
    EXPECT_EQ(terminalKeyNamed(QStringLiteral("F13")), std::nullopt);
    EXPECT_EQ(terminalKeyNamed(QStringLiteral("F01")), std::nullopt);
    EXPECT_EQ(terminalKeyNamed(QStringLiteral("c")), std::nullopt);
}

// A repeat with nothing printed before it once hung the program's main thread.
TEST(TerminalEmulator, ARepeatBeforeAnyCharacterEnds) {
    TerminalEmulator screen;
    screen.feed(QByteArray("\x1b[b\x1b[3b"));
    EXPECT_TRUE(screen.rowText(0).isEmpty());
    screen.feed(QByteArray("x\x1b[2b"));
    EXPECT_EQ(screen.rowText(0).trimmed(), "xxx");
}

// Past the 16th argument, libvterm 0.1.4 wrote over its own memory.
TEST(TerminalEmulator, ASequenceWithTooManyArgumentsIsCutToSixteen) {
    // The 2 and 40 separators make 41 arguments once a final byte follows.
    QByteArray manyArguments = "\x1b[2";
    for (int i = 0; i < 40; ++i) manyArguments += ";";
    TerminalEmulator screen;
    QByteArray sent;
    screen.setInputCallback([&](const QByteArray& bytes) { sent += bytes; });
    screen.feed(manyArguments + "3M\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;31m");
    // The sequence goes on in the next feed, so the separator count has to outlive the call. Bold
    // and red come first and survive the cut, as the checks on cell (0, 0) show.
    screen.feed(QByteArray("\x1b[1;31;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1"));
    screen.feed(QByteArray(";1;1mred"));
    // Whatever libvterm reads on past inside a sequence, the arguments are still counted.
    for (const QByteArray inside : {"\x1b[\x7f", "\x1b[\x01", "\x1b[\xe3", "\x1b\xe3[", "\x1b (\x01[", "\x1b[?"}) {
        // mid(3) drops the escape, the bracket and the 2, which leaves the 40 separators to follow
        // each odd beginning.
        screen.feed(inside + manyArguments.mid(3) + "m");
    }
    screen.sendText(QStringLiteral("x"), ControlModifier);
    // Just the Ctrl-X typed last: none of the sequences above made the emulator answer.
    EXPECT_EQ(sent, QByteArray("\x18"));
    EXPECT_TRUE(screen.rowText(0).startsWith(QLatin1String("red"))) << screen.rowText(0).toStdString();
    EXPECT_EQ(screen.cell(0, 0).foreground.index, 1);
    EXPECT_TRUE(screen.cell(0, 0).bold);
}

// The fuzz harness's seeds and random bytes, each cut in two at every place: no crash, and the
// screen reads back (the sanitizers watch).
TEST(TerminalEmulator, SurvivesEveryCutOfItsSeedsAndRandomBytes) {
    std::vector<QByteArray> inputs;
    const QDir seeds(QStringLiteral(VORBLEN_TERMINAL_SEEDS));
    for (const QString& name : seeds.entryList(QDir::Files)) {
        QFile file(seeds.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        inputs.push_back(file.readAll());
    }
    // A wrong or empty seed folder would otherwise let the test pass with little to try.
    ASSERT_GE(inputs.size(), 5u);
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (int i = 0; i < 20; ++i) {
        QByteArray bytes(64, '\0');
        for (char& byte : bytes) byte = static_cast<char>(random() % 256);
        // The prefix puts the random bytes inside a control sequence from the start, rather than
        // leaving them mostly as text.
        inputs.push_back("\x1b[" + bytes);
    }
    for (const QByteArray& input : inputs) {
        // Both ends are included, so an empty feed before and after the whole input is tried as
        // well.
        for (qsizetype cut = 0; cut <= input.size(); ++cut) {
            TerminalEmulator screen;
            screen.setInputCallback([](const QByteArray&) {});
            screen.feed(input.left(cut));
            screen.feed(input.mid(cut));
            // Lines that scrolled off at 80 columns are now read back through a screen 7 wide.
            screen.resize(7, 3);
            for (int row = -screen.scrollbackSize(); row < screen.rows(); ++row) (void)screen.rowText(row);
        }
    }
}

}  // namespace
}  // namespace vorblen
