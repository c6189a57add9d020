#include "app/host/terminal/terminal_emulator.h"

#include <QStringList>
#include <algorithm>
#include <utility>

#include <vterm.h>

namespace vorblen {

struct TerminalEmulator::Line {
    std::vector<VTermScreenCell> cells;  // trailing blank cells of the default background cut
};

namespace {

bool isBlankCell(const VTermScreenCell& cell) {
    return (cell.chars[0] == 0 || cell.chars[0] == ' ') && VTERM_COLOR_IS_DEFAULT_BG(&cell.bg) && !cell.attrs.reverse;
}

VTermModifier vtermModifiers(int modifiers) {
    int mods = VTERM_MOD_NONE;
    if (modifiers & ShiftModifier) mods |= VTERM_MOD_SHIFT;
    if (modifiers & AltModifier) mods |= VTERM_MOD_ALT;
    if (modifiers & ControlModifier) mods |= VTERM_MOD_CTRL;
    return static_cast<VTermModifier>(mods);
}

VTermKey vtermKey(TerminalKey key) {
    switch (key) {
        case TerminalKey::Enter:
            return VTERM_KEY_ENTER;
        case TerminalKey::Tab:
            return VTERM_KEY_TAB;
        case TerminalKey::Backspace:
            return VTERM_KEY_BACKSPACE;
        case TerminalKey::Escape:
            return VTERM_KEY_ESCAPE;
        case TerminalKey::Up:
            return VTERM_KEY_UP;
        case TerminalKey::Down:
            return VTERM_KEY_DOWN;
        case TerminalKey::Left:
            return VTERM_KEY_LEFT;
        case TerminalKey::Right:
            return VTERM_KEY_RIGHT;
        case TerminalKey::Insert:
            return VTERM_KEY_INS;
        case TerminalKey::Delete:
            return VTERM_KEY_DEL;
        case TerminalKey::Home:
            return VTERM_KEY_HOME;
        case TerminalKey::End:
            return VTERM_KEY_END;
        case TerminalKey::PageUp:
            return VTERM_KEY_PAGEUP;
        case TerminalKey::PageDown:
            return VTERM_KEY_PAGEDOWN;
        default:
            break;
    }
    const int function = static_cast<int>(key) - static_cast<int>(TerminalKey::F1) + 1;
    return static_cast<VTermKey>(VTERM_KEY_FUNCTION(function));
}

TerminalColor terminalColor(const VTermScreen* screen, VTermColor color, bool background) {
    TerminalColor out;
    out.isDefault = background ? VTERM_COLOR_IS_DEFAULT_BG(&color) : VTERM_COLOR_IS_DEFAULT_FG(&color);
    if (VTERM_COLOR_IS_INDEXED(&color)) out.index = color.indexed.idx;
    vterm_screen_convert_color_to_rgb(screen, &color);
    out.red = color.rgb.red;
    out.green = color.rgb.green;
    out.blue = color.rgb.blue;
    return out;
}

QString cellText(const VTermScreenCell& cell) {
    QString text;
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
        const char32_t code = cell.chars[i];
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) break;
        text += QString::fromUcs4(&code, 1);
    }
    return text;
}

// How many bytes at the end begin a UTF-8 character that is not complete yet.
qsizetype incompleteTail(const QByteArray& bytes) {
    const qsizetype size = bytes.size();
    for (qsizetype back = 1; back <= 3 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(bytes[size - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        int length = 1;
        if (byte >= 0xC2 && byte <= 0xDF) length = 2;
        if (byte >= 0xE0 && byte <= 0xEF) length = 3;
        if (byte >= 0xF0 && byte <= 0xF4) length = 4;
        return length > back ? back : 0;
    }
    return 0;
}

}  // namespace

std::optional<TerminalKey> terminalKeyNamed(const QString& name) {
    static const std::pair<const char*, TerminalKey> kNames[] = {
        {"Enter", TerminalKey::Enter},
        {"Tab", TerminalKey::Tab},
        {"Backspace", TerminalKey::Backspace},
        {"Escape", TerminalKey::Escape},
        {"Up", TerminalKey::Up},
        {"Down", TerminalKey::Down},
        {"Left", TerminalKey::Left},
        {"Right", TerminalKey::Right},
        {"Insert", TerminalKey::Insert},
        {"Delete", TerminalKey::Delete},
        {"Home", TerminalKey::Home},
        {"End", TerminalKey::End},
        {"PageUp", TerminalKey::PageUp},
        {"PageDown", TerminalKey::PageDown},
    };
    for (const auto& [text, key] : kNames) {
        if (name == QLatin1String(text)) return key;
    }
    if (name.size() >= 2 && name[0] == QLatin1Char('F')) {
        bool ok = false;
        const int number = name.mid(1).toInt(&ok);
        if (ok && number >= 1 && number <= 12 && name.mid(1) == QString::number(number)) {
            return static_cast<TerminalKey>(static_cast<int>(TerminalKey::F1) + number - 1);
        }
    }
    return std::nullopt;
}

// The C side's callbacks; nothing thrown may cross them, and nothing here throws.
struct TerminalEmulatorCallbacks {
    static TerminalEmulator* self(void* user) { return static_cast<TerminalEmulator*>(user); }

    static int damage(VTermRect, void* user) {
        self(user)->m_dirty = true;
        return 1;
    }
    static int moveRect(VTermRect, VTermRect, void* user) {
        self(user)->m_dirty = true;
        return 1;
    }
    static int moveCursor(VTermPos, VTermPos, int visible, void* user) {
        self(user)->m_cursorVisible = visible != 0;
        self(user)->m_dirty = true;
        return 1;
    }
    static int setTermProp(VTermProp prop, VTermValue* value, void* user) {
        TerminalEmulator* emulator = self(user);
        if (prop == VTERM_PROP_TITLE && value->string) {
            emulator->m_title = QString::fromUtf8(value->string);
        } else if (prop == VTERM_PROP_CURSORVISIBLE) {
            emulator->m_cursorVisible = value->boolean != 0;
        }
        emulator->m_dirty = true;
        return 1;
    }
    static int pushLine(int columns, const VTermScreenCell* cells, void* user) {
        TerminalEmulator* emulator = self(user);
        int used = columns;
        while (used > 0 && isBlankCell(cells[used - 1])) --used;
        // A full scroll-back hands its oldest line over for the newest: no allocation per line.
        std::unique_ptr<TerminalEmulator::Line> line;
        if (emulator->m_scrollback.size() >= static_cast<size_t>(TerminalEmulator::kScrollbackLines)) {
            line = std::move(emulator->m_scrollback.back());
            emulator->m_scrollback.pop_back();
        } else {
            line = std::make_unique<TerminalEmulator::Line>();
        }
        line->cells.assign(cells, cells + used);
        emulator->m_scrollback.push_front(std::move(line));
        ++emulator->m_scrolledOff;
        return 1;
    }
    static void output(const char* bytes, size_t length, void* user) {
        self(user)->m_input.append(bytes, static_cast<qsizetype>(length));
    }
};

namespace {

const VTermScreenCallbacks kScreenCallbacks = {
    &TerminalEmulatorCallbacks::damage,
    &TerminalEmulatorCallbacks::moveRect,
    &TerminalEmulatorCallbacks::moveCursor,
    &TerminalEmulatorCallbacks::setTermProp,
    nullptr,
    nullptr,
    &TerminalEmulatorCallbacks::pushLine,
    // No sb_popline: libvterm 0.1.4 can crash when a resize takes lines back (found by the fuzz
    // harness), so a taller screen grows blank rows below and the scroll-back stays as it is.
    nullptr,
};

}  // namespace

TerminalEmulator::TerminalEmulator(QObject* parent) : QObject(parent) {
    m_vterm = vterm_new(m_rows, m_columns);
    vterm_set_utf8(m_vterm, 1);
    vterm_output_set_callback(m_vterm, &TerminalEmulatorCallbacks::output, this);
    m_screen = vterm_obtain_screen(m_vterm);
    vterm_screen_set_callbacks(m_screen, &kScreenCallbacks, this);
    vterm_screen_set_damage_merge(m_screen, VTERM_DAMAGE_SCROLL);
    vterm_screen_enable_altscreen(m_screen, 1);
    vterm_screen_reset(m_screen, 1);
    // libvterm 0.1.4 loops for ever on a repeat (CSI b) before the first character it printed:
    // one printed blank, wiped by the reset, gives the repeat something to repeat.
    vterm_input_write(m_vterm, " ", 1);
    vterm_screen_reset(m_screen, 1);
}

TerminalEmulator::~TerminalEmulator() {
    vterm_free(m_vterm);
}

void TerminalEmulator::feed(const QByteArray& bytes) {
    if (bytes.isEmpty()) return;
    // libvterm takes a character cut at the end of a write for a malformed one: the cut part
    // waits for the next feed.
    QByteArray whole = std::exchange(m_partial, {}) + withBoundedArguments(bytes);
    const qsizetype held = incompleteTail(whole);
    if (held > 0) {
        m_partial = whole.right(held);
        whole.chop(held);
    }
    if (whole.isEmpty()) return;
    vterm_input_write(m_vterm, whole.constData(), static_cast<size_t>(whole.size()));
    vterm_screen_flush_damage(m_screen);
    // Answers to the program's queries (cursor position, device attributes) go back as input.
    flushInput();
    if (m_dirty) {
        m_dirty = false;
        Q_EMIT changed();
    }
}

// libvterm 0.1.4 writes a control sequence's 17th argument past its array (over its own output
// buffer's pointer): past the 16th argument, a sequence's parameters are dropped here.
QByteArray TerminalEmulator::withBoundedArguments(const QByteArray& bytes) {
    constexpr int kMaxSeparators = 15;
    QByteArray out;
    out.reserve(bytes.size());
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        if (m_sequence == Sequence::Csi && c >= 0x30 && c <= 0x3F) {
            if (c == ';' || c == ':') ++m_separators;
            if (m_separators > kMaxSeparators) continue;
        } else if (c == 0x1B) {
            m_sequence = Sequence::Escape;
        } else if (m_sequence == Sequence::Escape && c == '[') {
            m_sequence = Sequence::Csi;
            m_separators = 0;
        } else if ((m_sequence == Sequence::Escape && c >= 0x30 && c <= 0x7E) ||
                   (m_sequence == Sequence::Csi && c >= 0x40 && c <= 0x7E) || c == 0x18 || c == 0x1A) {
            // A final byte, or one that cancels the sequence; libvterm reads on past controls,
            // intermediates, DEL and other bytes inside one.
            m_sequence = Sequence::None;
        }
        out.append(byte);
    }
    return out;
}

void TerminalEmulator::resize(int columns, int rows) {
    // Two columns at least: libvterm 0.1.4 writes past a one-column row for a wide character.
    columns = std::max(columns, 2);
    rows = std::max(rows, 1);
    if (columns != m_columns || rows != m_rows) {
        m_columns = columns;
        m_rows = rows;
        vterm_set_size(m_vterm, rows, columns);
        vterm_screen_flush_damage(m_screen);
        m_dirty = false;
        Q_EMIT changed();
    }
    if (m_onResize) m_onResize(columns, rows);
}

TerminalCell TerminalEmulator::cell(int row, int column) const {
    if (column < 0 || column >= m_columns) return {};
    VTermScreenCell screenCell{};
    if (row >= 0) {
        if (row >= m_rows || !vterm_screen_get_cell(m_screen, VTermPos{row, column}, &screenCell)) return {};
    } else {
        const size_t index = static_cast<size_t>(-row - 1);
        if (index >= m_scrollback.size()) return {};
        const Line& line = *m_scrollback[index];
        if (column >= static_cast<int>(line.cells.size())) return {};
        screenCell = line.cells[static_cast<size_t>(column)];
    }
    TerminalCell out;
    // The right half of a wide character reads as a blank; a real blank too.
    if (screenCell.chars[0] != static_cast<uint32_t>(-1)) out.text = cellText(screenCell);
    if (out.text == QLatin1String(" ")) out.text.clear();
    out.width = screenCell.width > 0 ? screenCell.width : 1;
    out.bold = screenCell.attrs.bold;
    out.italic = screenCell.attrs.italic;
    out.underline = screenCell.attrs.underline != 0;
    out.blink = screenCell.attrs.blink;
    out.reverse = screenCell.attrs.reverse;
    out.strike = screenCell.attrs.strike;
    out.foreground = terminalColor(m_screen, screenCell.fg, false);
    out.background = terminalColor(m_screen, screenCell.bg, true);
    return out;
}

QString TerminalEmulator::rowText(int row) const {
    // Straight from the cells: a view asks for rows often.
    std::vector<char32_t> codes;
    codes.reserve(static_cast<size_t>(m_columns));
    const Line* line = nullptr;
    if (row < 0) {
        const size_t index = static_cast<size_t>(-row - 1);
        if (index >= m_scrollback.size()) return {};
        line = m_scrollback[index].get();
    } else if (row >= m_rows) {
        return {};
    }
    const int end = line ? static_cast<int>(line->cells.size()) : m_columns;
    VTermScreenCell screenCell{};
    for (int column = 0; column < end;) {
        if (line) {
            screenCell = line->cells[static_cast<size_t>(column)];
        } else if (!vterm_screen_get_cell(m_screen, VTermPos{row, column}, &screenCell)) {
            break;
        }
        const uint32_t first = screenCell.chars[0];
        if (first == 0 || first == static_cast<uint32_t>(-1)) {
            codes.push_back(U' ');
            ++column;
            continue;
        }
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && screenCell.chars[i] != 0; ++i) {
            const char32_t code = screenCell.chars[i];
            codes.push_back(code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) ? U'\uFFFD' : code);
        }
        column += screenCell.width > 0 ? screenCell.width : 1;
    }
    while (!codes.empty() && codes.back() == U' ') codes.pop_back();
    return QString::fromUcs4(codes.data(), static_cast<qsizetype>(codes.size()));
}

QStringList TerminalEmulator::screenLines() const {
    QStringList lines;
    for (int row = 0; row < m_rows; ++row) lines.append(rowText(row));
    return lines;
}

TerminalPoint TerminalEmulator::cursor() const {
    VTermPos position{};
    vterm_state_get_cursorpos(vterm_obtain_state(m_vterm), &position);
    return {position.row, position.col};
}

QString TerminalEmulator::selectionText(TerminalPoint from, TerminalPoint to) const {
    if (std::pair(to.row, to.column) < std::pair(from.row, from.column)) std::swap(from, to);
    const int top = std::max(from.row, -scrollbackSize());
    const int bottom = std::min(to.row, m_rows - 1);
    QStringList lines;
    for (int row = top; row <= bottom; ++row) {
        const int first = row == from.row ? std::clamp(from.column, 0, m_columns) : 0;
        const int end = row == to.row ? std::clamp(to.column, 0, m_columns) : m_columns;
        QString text;
        for (int column = first; column < end;) {
            const TerminalCell c = cell(row, column);
            text += c.text.isEmpty() ? QStringLiteral(" ") : c.text;
            column += c.text.isEmpty() ? 1 : c.width;
        }
        qsizetype cut = text.size();
        while (cut > 0 && text[cut - 1] == QLatin1Char(' ')) --cut;
        text.truncate(cut);
        lines.append(text);
    }
    return lines.join(QLatin1Char('\n'));
}

void TerminalEmulator::sendKey(TerminalKey key, int modifiers) {
    vterm_keyboard_key(m_vterm, vtermKey(key), vtermModifiers(modifiers));
    flushInput();
}

void TerminalEmulator::sendText(const QString& text, int modifiers) {
    for (const char32_t code : text.toUcs4()) vterm_keyboard_unichar(m_vterm, code, vtermModifiers(modifiers));
    flushInput();
}

void TerminalEmulator::paste(const QString& text) {
    vterm_keyboard_start_paste(m_vterm);
    // Line ends of a paste are carriage returns, as a terminal types them.
    QString typed = text;
    typed.replace(QLatin1String("\r\n"), QLatin1String("\r")).replace(QLatin1Char('\n'), QLatin1Char('\r'));
    // An end-of-paste marker inside the text would end the bracket early and let the rest run
    // as typed lines; taking one out may join the pieces into another, so until none is left.
    const QLatin1String endMarker("\x1b[201~");
    while (typed.contains(endMarker)) typed.remove(endMarker);
    m_input.append(typed.toUtf8());
    vterm_keyboard_end_paste(m_vterm);
    flushInput();
}

void TerminalEmulator::flushInput() {
    if (m_input.isEmpty()) return;
    const QByteArray input = std::exchange(m_input, {});
    if (m_onInput) m_onInput(input);
}

}  // namespace vorblen
