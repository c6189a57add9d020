// The screen model of one terminal: a libvterm screen (UTF-8, 80×24 at start, the alternate
// screen on, as terminals have it) with a scroll-back of its own. It takes the shell's bytes,
// keeps cells, the cursor and the title, and announces each change with changed(); what the
// user types (keys, text, a paste) it encodes as a terminal does and hands to the input
// callback, and a new size goes to the resize callback. It draws nothing: a view reads it.
// Rows count from the top of the screen; rows -1, -2, ... are the scroll-back, newest first. A
// taller screen grows blank rows below; the scroll-back stays.
// Main thread only.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace vorblen {

struct TerminalColor {
    bool isDefault = true;                 // no colour was asked for: the view's own
    int index = -1;                        // the palette index when one was asked for, else -1 (direct colour)
    uint8_t red = 0, green = 0, blue = 0;  // resolved through the palette
    bool operator==(const TerminalColor&) const = default;
};

struct TerminalCell {
    QString text;   // empty for a blank cell and for the right half of a wide character
    int width = 1;  // 2 for a wide character
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool blink = false;
    bool reverse = false;
    bool strike = false;
    TerminalColor foreground;
    TerminalColor background;
};

struct TerminalPoint {
    int row = 0;
    int column = 0;
};

// Keys that are not text.
enum class TerminalKey {
    Enter,
    Tab,
    Backspace,
    Escape,
    Up,
    Down,
    Left,
    Right,
    Insert,
    Delete,
    Home,
    End,
    PageUp,
    PageDown,
    F1,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
};

// "Enter", "Tab", "Backspace", "Escape", "Up", "Down", "Left", "Right", "Insert", "Delete",
// "Home", "End", "PageUp", "PageDown", "F1" .. "F12"; none for any other name.
std::optional<TerminalKey> terminalKeyNamed(const QString& name);

enum TerminalModifier : int { NoModifier = 0, ShiftModifier = 1, AltModifier = 2, ControlModifier = 4 };

class TerminalEmulator : public QObject {
    Q_OBJECT
public:
    static constexpr int kDefaultColumns = 80;
    static constexpr int kDefaultRows = 24;
    static constexpr int kScrollbackLines = 10'000;

    explicit TerminalEmulator(QObject* parent = nullptr);
    ~TerminalEmulator() override;

    // Bytes as a program wrote them; a character split between two calls comes out whole.
    void feed(const QByteArray& bytes);
    void feed(const QString& text) { feed(text.toUtf8()); }

    int columns() const { return m_columns; }
    int rows() const { return m_rows; }
    // At least 2 columns and 1 row. Calls the resize callback with the size taken.
    void resize(int columns, int rows);

    int scrollbackSize() const { return static_cast<int>(m_scrollback.size()); }
    // Lines moved from the screen into the scroll-back so far (a view keeps its place by it).
    qint64 linesScrolledOff() const { return m_scrolledOff; }
    // A blank cell outside the screen and the scroll-back.
    TerminalCell cell(int row, int column) const;
    // The row's characters, trailing blanks cut.
    QString rowText(int row) const;
    // The visible rows' texts, top to bottom.
    QStringList screenLines() const;
    TerminalPoint cursor() const;
    bool cursorVisible() const { return m_cursorVisible; }
    // The title a program set (OSC 0 or 2); empty at start.
    QString title() const { return m_title; }
    // The text from one point up to (not including) the other, either order; lines end in "\n",
    // trailing blanks of each row cut.
    QString selectionText(TerminalPoint from, TerminalPoint to) const;

    // Input, encoded for the program and handed to the input callback.
    void sendKey(TerminalKey key, int modifiers = NoModifier);
    // Each character as typed, with the modifiers (Ctrl with "c" gives the interrupt).
    void sendText(const QString& text, int modifiers = NoModifier);
    // Bracketed when the program asked for it.
    void paste(const QString& text);

    void setInputCallback(std::function<void(const QByteArray&)> callback) { m_onInput = std::move(callback); }
    void setResizeCallback(std::function<void(int columns, int rows)> callback) { m_onResize = std::move(callback); }

Q_SIGNALS:
    void changed();

private:
    struct Line;
    friend struct TerminalEmulatorCallbacks;
    void flushInput();
    QByteArray withBoundedArguments(const QByteArray& bytes);

    VTerm* m_vterm = nullptr;
    VTermScreen* m_screen = nullptr;
    int m_columns = kDefaultColumns;
    int m_rows = kDefaultRows;
    std::deque<std::unique_ptr<Line>> m_scrollback;  // front is the newest
    qint64 m_scrolledOff = 0;
    QString m_title;
    bool m_cursorVisible = true;
    bool m_dirty = false;
    enum class Sequence { None, Escape, Csi };
    Sequence m_sequence = Sequence::None;  // where the program's bytes stand, for the argument bound
    int m_separators = 0;                  // of the control sequence being read
    QByteArray m_partial;                  // the start of a character whose rest has not come yet
    QByteArray m_input;                    // encoded input gathered during one call
    std::function<void(const QByteArray&)> m_onInput;
    std::function<void(int, int)> m_onResize;
};

}  // namespace vorblen
