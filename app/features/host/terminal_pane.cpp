/*
 * Shows the terminal sessions as tabs and draws the active one as a grid of cells. The pane
 * rebuilds its tabs from the controller's state on each changed signal and holds one screen widget
 * for the active session. Keys, committed text and pastes go from the screen to the session's
 * emulator; the emulator's changed signal starts a short timer, and the frame it ends in compares
 * a hash per row and repaints the rows that differ. Rows are counted from the top of the live
 * screen: 0 is its first row, negative rows lie in the scroll-back, and a visible row minus the
 * scroll offset gives the emulator's row.
 */
#include "app/features/host/terminal_pane.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtGlobal>
#include <algorithm>
#include <cmath>

#include "app/core/app_scope.h"
#include "app/core/async/detach.h"
#include "app/features/host/pane_header.h"
#include "app/host/terminal/side_pane_controller.h"
#include "app/l10n/app_localizations.h"
#include "app/store/platform_security.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"

namespace vorblen {

namespace {

// Unpacks 0xRRGGBB, so 0xC19C00 becomes 193, 156, 0; the alpha comes separately and is opaque
// unless given.
QColor rgb(unsigned value, int alpha = 255) {
    return QColor((value >> 16) & 0xff, (value >> 8) & 0xff, value & 0xff, alpha);
}

// Fitting, hit testing and painting all start from these paddings and have to agree, or clicks
// would land on other cells than the ones drawn.
constexpr int kPadLeft = 12;
constexpr int kPad = 8;
// At most one frame in this time, about 60 a second, however often the emulator reports changes.
constexpr int kFrameMs = 16;

// Maps the keys that have no plain text. An empty result tells keyPressEvent() to treat the key as
// text.
std::optional<TerminalKey> terminalKeyOf(int key) {
    switch (key) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return TerminalKey::Enter;
        case Qt::Key_Tab:
        // Qt reports Shift+Tab as its own key; keyPressEvent() adds the Shift back.
        case Qt::Key_Backtab:
            return TerminalKey::Tab;
        case Qt::Key_Backspace:
            return TerminalKey::Backspace;
        case Qt::Key_Escape:
            return TerminalKey::Escape;
        case Qt::Key_Up:
            return TerminalKey::Up;
        case Qt::Key_Down:
            return TerminalKey::Down;
        case Qt::Key_Left:
            return TerminalKey::Left;
        case Qt::Key_Right:
            return TerminalKey::Right;
        case Qt::Key_Insert:
            return TerminalKey::Insert;
        case Qt::Key_Delete:
            return TerminalKey::Delete;
        case Qt::Key_Home:
            return TerminalKey::Home;
        case Qt::Key_End:
            return TerminalKey::End;
        case Qt::Key_PageUp:
            return TerminalKey::PageUp;
        case Qt::Key_PageDown:
            return TerminalKey::PageDown;
        default:
            break;
    }
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12)
        return static_cast<TerminalKey>(static_cast<int>(TerminalKey::F1) + (key - Qt::Key_F1));
    return std::nullopt;
}

int terminalModifiersOf(Qt::KeyboardModifiers modifiers) {
    int out = NoModifier;
    if (modifiers & Qt::ShiftModifier) out |= ShiftModifier;
    if (modifiers & Qt::AltModifier) out |= AltModifier;
    if (modifiers & Qt::ControlModifier) out |= ControlModifier;
    return out;
}

// A field the user may be typing in keeps the focus when a terminal appears. Qt hands a new
// window's focus to its first control, and a button or tab holding it is no reason to stay.
bool holdsTyping(const QWidget* widget) {
    // With no focus anywhere nobody is typing, so the terminal may take it.
    if (!widget) return false;
    if (const auto* line = qobject_cast<const QLineEdit*>(widget)) return !line->isReadOnly();
    if (const auto* text = qobject_cast<const QTextEdit*>(widget)) return !text->isReadOnly();
    if (const auto* plain = qobject_cast<const QPlainTextEdit*>(widget)) return !plain->isReadOnly();
    return qobject_cast<const QAbstractSpinBox*>(widget) != nullptr;
}

// Reading order: the row decides first and the column within a row. Equal points are not before
// each other.
bool before(TerminalPoint a, TerminalPoint b) {
    return a.row < b.row || (a.row == b.row && a.column < b.column);
}

}  // namespace

// The background is the caller's surface colour, which the pane also paints around the screen, so
// no edge shows between them.
TerminalTheme terminalTheme(const QColor& background, bool dark) {
    TerminalTheme t;
    t.background = background;
    if (dark) {
        t.cursor = rgb(0xFFFFFF);
        // Translucent, because paintEvent() lays the selection over text that is already drawn.
        t.selection = rgb(0xFFFFFF, 0x66);
        t.foreground = rgb(0xCCCCCC);
        const unsigned ansi[16] = {0x0C0C0C, 0xC50F1F, 0x13A10E, 0xC19C00, 0x0037DA, 0x881798, 0x3A96DD, 0xCCCCCC,
                                   0x767676, 0xE74856, 0x16C60C, 0xF9F1A5, 0x3B78FF, 0xB4009E, 0x61D6D6, 0xF2F2F2};
        for (int i = 0; i < 16; ++i) t.ansi[i] = rgb(ansi[i]);
        t.searchHitBackground = rgb(0x623315);
        t.currentSearchHitBackground = rgb(0x9E6A03);
        t.searchHitForeground = rgb(0xFFFFFF);
    } else {
        t.cursor = rgb(0x1F1F1F);
        t.selection = rgb(0x3A96DD, 0x55);
        t.foreground = rgb(0x1F1F1F);
        // The light table darkens the entries that would fade on a light surface: entry 15 is the
        // light theme's own text colour 0x1F1F1F, where the dark table has 0xF2F2F2.
        const unsigned ansi[16] = {0x0C0C0C, 0xC50F1F, 0x13A10E, 0x9A7B00, 0x0037DA, 0x881798, 0x2A78B8, 0x555555,
                                   0x767676, 0xC50F1F, 0x0E8A0A, 0x9A7B00, 0x3B78FF, 0xB4009E, 0x2A78B8, 0x1F1F1F};
        for (int i = 0; i < 16; ++i) t.ansi[i] = rgb(ansi[i]);
        t.searchHitBackground = rgb(0xFFDF5D);
        t.currentSearchHitBackground = rgb(0xFF9632);
        t.searchHitForeground = rgb(0x000000);
    }
    return t;
}

// The shared pointer keeps the session alive as long as the screen, including the time a replaced
// screen waits for its deletion.
TerminalScreen::TerminalScreen(std::shared_ptr<TerminalSession> session, QWidget* parent)
    : QWidget(parent), m_session(std::move(session)) {
    setObjectName(QStringLiteral("terminal-") + QString::number(m_session->id()));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::IBeamCursor);
    // Qt does not clear the widget before painting, so paintEvent() must fill the whole exposed
    // area itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_InputMethodEnabled);
    // The role first: naming the widget makes its accessible interface.
    setAccessibleRole(this, QAccessible::Terminal);
    setAccessibleName(m_session->title());
    setMinimumSize(80, 60);
    // Sets the cell size, which fit() divides by, so it has to run before the first resize or
    // show.
    restyle();
    // A session may have scrolled before this screen was made; starting from its current count
    // keeps the first frame from taking that as new movement.
    m_scrolledOff = m_session->screen().linesScrolledOff();
    connect(&m_session->screen(), &TerminalEmulator::changed, this, &TerminalScreen::scheduleFrame);
}

TerminalScreen::~TerminalScreen() = default;

void TerminalScreen::restyle() {
    const AppTheme& theme = appThemeOf(this);
    m_theme = terminalTheme(theme.surface, theme.brightness == Brightness::dark);
    // An order of preference: a family that is not installed is passed over, and the later ones
    // can supply glyphs the first one lacks.
    QStringList families{QStringLiteral("Cascadia Mono"), QStringLiteral("Consolas"),
                         QStringLiteral("Microsoft YaHei UI"), QStringLiteral("Microsoft YaHei")};
    if (!theme.monospaceFamily.isEmpty()) families << theme.monospaceFamily;
    families << QStringLiteral("monospace");
    m_font = QFont();
    m_font.setFamilies(families);
    m_font.setPixelSize(static_cast<int>(kTextSize));
    m_font.setStyleHint(QFont::Monospace);
    m_font.setFixedPitch(true);
    m_bold = m_font;
    m_bold.setBold(true);
    const QFontMetricsF metrics(m_font);
    // The lower limit keeps fit() and pointAt() from dividing by zero if the font reports no
    // width.
    m_cellWidth = std::max(1.0, metrics.horizontalAdvance(QLatin1Char('M')));
    // Rounded up to whole pixels, so that the rows meet without fractional edges.
    m_cellHeight = std::ceil(kTextSize * kLineHeight);
    // A row's hash covers its content but not the theme or font. Dropping the hashes makes the
    // next frame take all rows as new.
    m_stamps.clear();
    update();
}

void TerminalScreen::changeEvent(QEvent* event) {
    // A palette change is taken as the sign of a new theme, as the colours are copied into m_theme
    // and not looked up while painting.
    if (event->type() == QEvent::PaletteChange) restyle();
    QWidget::changeEvent(event);
}

// Gives the emulator the number of whole cells that fit. With cells 8 wide, a width of 520 leaves
// 500 after the paddings and makes 62 columns; the rest stays blank. The lower limits keep a tiny
// widget from asking for an empty grid.
void TerminalScreen::fit() {
    const int columns = std::max(2, static_cast<int>((width() - kPadLeft - kPad) / m_cellWidth));
    const int rows = std::max(1, static_cast<int>((height() - 2 * kPad) / m_cellHeight));
    TerminalEmulator& screen = m_session->screen();
    // Resizing is skipped when the grid stays the same, as it does for most single pixels of a
    // divider drag.
    if (columns != screen.columns() || rows != screen.rows()) screen.resize(columns, rows);
    m_stamps.clear();
}

void TerminalScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fit();
}

void TerminalScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    fit();
    // The focus is asked for on the first show only, so showing the same screen again does not
    // take it from another widget.
    if (!m_focusAsked) {
        m_focusAsked = true;
        if (!holdsTyping(QApplication::focusWidget())) setFocus(Qt::OtherFocusReason);
    }
}

bool TerminalScreen::event(QEvent* event) {
    // Tab belongs to the shell (completion), so the focus chain never sees it here.
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            // QWidget::event() would use Tab to move the focus before keyPressEvent() saw it, so
            // the handler is called directly.
            keyPressEvent(key);
            return true;
        }
    }
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Ctrl+` is the host's; every other key is the terminal's.
        if (!(key->key() == Qt::Key_QuoteLeft && (key->modifiers() & Qt::ControlModifier))) {
            // Accepting claims the key from the application's shortcuts, so combinations such as
            // Ctrl+C arrive as key presses.
            event->accept();
            return true;
        }
    }
    return QWidget::event(event);
}

// The order of the branches matters: named keys come first because some, such as Enter, also carry
// text, and Ctrl with a letter comes before the plain text branches.
void TerminalScreen::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_QuoteLeft && (event->modifiers() & Qt::ControlModifier)) {
        // Ignoring the event lets Qt offer it to the parent widgets.
        event->ignore();
        return;
    }
    TerminalEmulator& screen = m_session->screen();
    const int modifiers = terminalModifiersOf(event->modifiers());
    // Typing returns a view that was scrolled back to the live screen, where the answer will
    // appear.
    if (m_offset != 0) {
        m_offset = 0;
        m_stamps.clear();
        update();
    }
    if (const auto key = terminalKeyOf(event->key())) {
        int mods = modifiers;
        if (event->key() == Qt::Key_Backtab) mods |= ShiftModifier;
        screen.sendKey(*key, mods);
        return;
    }
    if ((event->modifiers() & Qt::ControlModifier) && event->key() >= Qt::Key_A && event->key() <= Qt::Key_Z) {
        // With Ctrl held, text() is usually a control character, so the letter is rebuilt from the
        // key code: C is A + 2 and gives 'c'. The modifiers go along for the emulator to encode.
        screen.sendText(QString(QChar('a' + (event->key() - Qt::Key_A))), modifiers);
        return;
    }
    const QString text = event->text();
    if (!text.isEmpty() && text.at(0).isPrint()) {
        // Shift is already part of the text, as in 'A' for Shift+a, so it is not passed a second
        // time.
        screen.sendText(text, modifiers & ~ShiftModifier);
        return;
    }
    if (!text.isEmpty() && (event->modifiers() & Qt::ControlModifier)) {
        // The text is already a control character here, so Ctrl must not be applied again.
        screen.sendText(text, NoModifier);
        return;
    }
    QWidget::keyPressEvent(event);
}

// Only committed text is sent; text still being composed is not passed to the shell.
void TerminalScreen::inputMethodEvent(QInputMethodEvent* event) {
    if (!event->commitString().isEmpty()) m_session->screen().sendText(event->commitString());
    event->accept();
}

// The row is the cell under the pointer, but the column is the nearest boundary between cells,
// from 0 up to and including the column count. With cells 8 wide, x = 33 is 21 past the padding,
// and 21 / 8 rounds to boundary 3. With an offset of 5, visible row 2 is row -3, in the
// scroll-back. Positions outside the grid are pulled to its edge.
TerminalPoint TerminalScreen::pointAt(QPointF position) const {
    const TerminalEmulator& screen = m_session->screen();
    const int visibleRow =
        std::clamp(static_cast<int>(std::floor((position.y() - kPad) / m_cellHeight)), 0, screen.rows() - 1);
    const int column =
        std::clamp(static_cast<int>(std::lround((position.x() - kPadLeft) / m_cellWidth)), 0, screen.columns());
    return {visibleRow - m_offset, column};
}

void TerminalScreen::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        secondaryTap();
        return;
    }
    if (event->button() != Qt::LeftButton) return;
    setFocus(Qt::MouseFocusReason);
    // Equal ends mean no selection, so a press also drops the previous one, and a click without
    // movement selects nothing.
    m_anchor = m_head = pointAt(event->position());
    m_selecting = true;
    update();
}

void TerminalScreen::mouseMoveEvent(QMouseEvent* event) {
    if (!m_selecting) return;
    m_head = pointAt(event->position());
    update();
}

void TerminalScreen::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !m_selecting) return;
    m_head = pointAt(event->position());
    // Only the drag ends here; both ends are kept, so the selection stays for a later copy.
    m_selecting = false;
    update();
}

QString TerminalScreen::selectedText() const {
    if (m_anchor.row == m_head.row && m_anchor.column == m_head.column) return {};
    return m_session->screen().selectionText(m_anchor, m_head);
}

void TerminalScreen::clearSelection() {
    m_selecting = false;
    m_anchor = m_head = {};
    update();
}

// A right click copies when something is selected and pastes otherwise.
void TerminalScreen::secondaryTap() {
    // Read before clearSelection(), which resets the points the text is taken from.
    const QString text = selectedText();
    if (!text.isEmpty()) {
        clearSelection();
        detach(PrivateClipboard::copy(text), QStringLiteral("terminal copy"));
        return;
    }
    const QString pasted = QApplication::clipboard()->text();
    if (!pasted.isEmpty()) m_session->screen().paste(pasted);
}

void TerminalScreen::wheelEvent(QWheelEvent* event) {
    const int steps = event->angleDelta().y() / 40;  // three rows a notch
    if (steps == 0) return;
    // Offset 0 is the live screen and the size of the scroll-back its oldest line; turning the
    // wheel up raises the offset.
    const int next = std::clamp(m_offset + steps, 0, m_session->screen().scrollbackSize());
    if (next != m_offset) {
        m_offset = next;
        update();
    }
    event->accept();
}

// Blank rows at the end are dropped, but blank rows between text stay. frame() publishes the
// result as the accessible value.
QString TerminalScreen::visibleText() const {
    const TerminalEmulator& screen = m_session->screen();
    QStringList lines;
    for (int row = 0; row < screen.rows(); ++row) lines << screen.rowText(row - m_offset);
    while (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines.join(QLatin1Char('\n'));
}

void TerminalScreen::scheduleFrame() {
    m_pending = true;
    // A running timer is left alone, so a burst of changes shares one frame and steady output
    // cannot keep pushing it back.
    if (!m_frame.isActive()) m_frame.start(kFrameMs, Qt::PreciseTimer, this);
}

void TerminalScreen::timerEvent(QTimerEvent* event) {
    if (event->timerId() != m_frame.timerId()) return QWidget::timerEvent(event);
    // The basic timer repeats until it is stopped; the next change starts it again.
    m_frame.stop();
    if (m_pending) frame();
}

// Hashes the text, styles and colours of a row, so that frame() can spot changes without keeping a
// copy of the cells. A change that leaves the stamp as it was causes no repaint there.
size_t TerminalScreen::rowStamp(int row) const {
    const TerminalEmulator& screen = m_session->screen();
    size_t seed = ::qHash(row);
    for (int column = 0; column < screen.columns(); ++column) {
        const TerminalCell cell = screen.cell(row, column);
        seed = qHashMulti(seed, cell.text, cell.bold, cell.reverse, cell.underline, cell.foreground.index,
                          cell.foreground.red, cell.foreground.green, cell.foreground.blue, cell.background.index,
                          cell.background.red, cell.background.green, cell.background.blue, cell.foreground.isDefault,
                          cell.background.isDefault);
    }
    const TerminalPoint cursor = screen.cursor();
    // The cursor counts only for its own row. Moving it from row 3 to row 5 changes the stamps of
    // both, so the old cursor is erased and the new one drawn.
    if (cursor.row == row) seed = qHashMulti(seed, cursor.column, screen.cursorVisible());
    return seed;
}

QRectF TerminalScreen::cellRect(int visibleRow, int column) const {
    return {kPadLeft + column * m_cellWidth, kPad + visibleRow * m_cellHeight, m_cellWidth, m_cellHeight};
}

QRect TerminalScreen::rowRect(int visibleRow) const {
    const int top = kPad + static_cast<int>(visibleRow * m_cellHeight);
    // One pixel more than the row, as a margin for rounding.
    return QRect(0, top, width(), static_cast<int>(std::ceil(m_cellHeight)) + 1);
}

// Output that scrolls the screen leaves what the user reads back in the scroll-back, and what
// they selected, on their lines.
void TerminalScreen::followScroll() {
    const TerminalEmulator& screen = m_session->screen();
    const qint64 moved = screen.linesScrolledOff() - m_scrolledOff;
    // Updated before the early return, so the count is in step even if it went backwards.
    m_scrolledOff = screen.linesScrolledOff();
    if (moved <= 0) return;
    // Lines further up than the scroll-back and the screen together are gone, so a larger move
    // makes no difference; the cap also keeps the cast to int in range.
    const int rows = static_cast<int>(std::min<qint64>(moved, TerminalEmulator::kScrollbackLines + screen.rows()));
    // A view scrolled back by 10 goes to 13 when 3 lines scroll off, so the same text stays in
    // sight. At offset 0 it keeps following the output.
    if (m_offset > 0) m_offset = std::min(m_offset + rows, screen.scrollbackSize());
    if (m_anchor.row != m_head.row || m_anchor.column != m_head.column || m_selecting) {
        // Text in row 1 is in row -2 after 3 lines have scrolled off, so both ends of the
        // selection move with it.
        m_anchor.row -= rows;
        m_head.row -= rows;
        // The selection is dropped once even its lower end lies above the oldest line kept.
        if (std::max(m_anchor.row, m_head.row) < -screen.scrollbackSize()) clearSelection();
    }
}

void TerminalScreen::frame() {
    m_pending = false;
    // Comes first, because it can change the offset that the text and the stamps below are taken
    // with.
    followScroll();
    const TerminalEmulator& screen = m_session->screen();
    setAccessibleValue(this, visibleText());
    const int rows = screen.rows();
    // Rows cannot be compared one by one after a change of size or offset, or once the stamps were
    // cleared, so all are stamped anew and the whole widget is repainted.
    if (static_cast<int>(m_stamps.size()) != rows || m_paintedOffset != m_offset) {
        m_stamps.assign(rows, 0);
        for (int row = 0; row < rows; ++row) m_stamps[row] = rowStamp(row - m_offset);
        m_paintedOffset = m_offset;
        m_lastRepainted = rows;
        update();
        return;
    }
    int changed = 0;
    for (int row = 0; row < rows; ++row) {
        const size_t stamp = rowStamp(row - m_offset);
        if (stamp == m_stamps[row]) continue;
        m_stamps[row] = stamp;
        // Marks just this row; Qt joins the marked areas into a later paint event.
        update(rowRect(row));
        ++changed;
    }
    m_lastRepainted = changed;
}

// Indexes 0 to 15 follow the theme's table; a colour with another index is drawn from the red,
// green and blue it carries.
QColor TerminalScreen::colorOf(const TerminalColor& color, bool foreground) const {
    if (color.isDefault) return foreground ? m_theme.foreground : m_theme.background;
    if (color.index >= 0 && color.index < 16) return m_theme.ansi[color.index];
    return QColor(color.red, color.green, color.blue);
}

void TerminalScreen::paintEvent(QPaintEvent* event) {
    ++m_paints;
    QPainter painter(this);
    painter.fillRect(event->rect(), m_theme.background);
    const TerminalEmulator& screen = m_session->screen();
    const int rows = screen.rows();
    const int columns = screen.columns();
    // Only rows touching the exposed area are drawn, which is what makes frame()'s updates by row
    // pay off.
    const int first = std::max(0, static_cast<int>((event->rect().top() - kPad) / m_cellHeight));
    const int last = std::min(rows - 1, static_cast<int>((event->rect().bottom() - kPad) / m_cellHeight));
    TerminalPoint from = m_anchor, to = m_head;
    // A drag upwards leaves the head before the anchor; the loop below needs them in reading
    // order.
    if (before(to, from)) std::swap(from, to);
    const bool selection = !(from.row == to.row && from.column == to.column);
    const TerminalPoint cursor = screen.cursor();
    // The cursor belongs to the live screen, so it is not drawn while the view is scrolled back,
    // nor once the session has ended.
    const bool drawCursor = m_offset == 0 && screen.cursorVisible() && m_session->running();
    const QFontMetricsF metrics(m_font);
    // Centres the font's line in the cell: a cell height of 20, a font height of 16 and an ascent
    // of 12 give 2 + 12 = 14.
    const double baseline = (m_cellHeight - metrics.height()) / 2 + metrics.ascent();
    for (int visible = first; visible <= last; ++visible) {
        const int row = visible - m_offset;
        const double top = kPad + visible * m_cellHeight;
        for (int column = 0; column < columns; ++column) {
            const TerminalCell cell = screen.cell(row, column);
            QColor fg = colorOf(cell.foreground, true);
            QColor bg = colorOf(cell.background, false);
            // Bold text in one of the first eight colours takes its bright partner, 1 becoming 9.
            // This comes before the reverse swap, so reversed bold text gets the bright colour as
            // its background.
            if (cell.bold && !cell.foreground.isDefault && cell.foreground.index >= 0 && cell.foreground.index < 8)
                fg = m_theme.ansi[cell.foreground.index + 8];
            if (cell.reverse) std::swap(fg, bg);
            // A character two cells wide gets a box of both; a cell of width 0 is still given one.
            const QRectF box(kPadLeft + column * m_cellWidth, top, m_cellWidth * std::max(1, cell.width), m_cellHeight);
            if (drawCursor && row == cursor.row && column == cursor.column) {
                bg = m_theme.cursor;
                fg = m_theme.background;
            }
            if (bg != m_theme.background) painter.fillRect(box, bg);
            if (!cell.text.isEmpty() && cell.text != QStringLiteral(" ")) {
                painter.setFont(cell.bold ? m_bold : m_font);
                painter.setPen(fg);
                // Each cell is placed by its own column, so differences in glyph width do not add
                // up along the row.
                painter.drawText(QPointF(box.left(), top + baseline), cell.text);
                if (cell.underline) painter.fillRect(QRectF(box.left(), top + baseline + 2, box.width(), 1), fg);
            }
        }
        if (selection && row >= from.row && row <= to.row) {
            // The end column is not included. From row 2, column 5 to row 4, column 3, the fill
            // covers row 2 from 5 on, all of row 3, and columns 0 to 2 of row 4.
            const int start = row == from.row ? from.column : 0;
            const int end = row == to.row ? to.column : columns;
            if (end > start)
                painter.fillRect(QRectF(kPadLeft + start * m_cellWidth, top, (end - start) * m_cellWidth, m_cellHeight),
                                 m_theme.selection);
        }
    }
}

TerminalPane::TerminalPane(AppScope& scope, QWidget* parent)
    : QWidget(parent), m_controller(&scope.read(sidePaneProvider)) {
    setObjectName(QStringLiteral("terminal-pane"));
    const AppLocalizations& l10n = L10nContext::l10n(parent ? parent : this);
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    m_header = new PaneHeader(l10n.terminalTitle(), this);
    m_header->setAdd(l10n.terminalNew(), [this] { m_controller->newTerminal(); });
    m_restart = new QToolButton(m_header);
    setButtonKind(m_restart, ButtonKind::text);
    m_restart->setObjectName(QStringLiteral("terminal-restart"));
    m_restart->setText(l10n.terminalRestart());
    m_restart->setAccessibleName(l10n.terminalRestart());
    m_restart->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_restart->setIcon(QIcon(appIcon(AppIcon::refresh, appThemeOf(parent).onSurface, 16, devicePixelRatioF())));
    m_restart->setIconSize(QSize(16, 16));
    m_restart->setCursor(Qt::PointingHandCursor);
    connect(m_restart, &QToolButton::clicked, this, [this] {
        // The active session is looked up at the click, so the button needs no update when another
        // tab is chosen.
        if (auto session = m_controller->state().activeSession()) m_controller->restart(session);
    });
    m_header->addAction(m_restart);
    QToolButton* close = paneIconButton(m_header, AppIcon::close, 18, l10n.paneClose(), QStringLiteral("pane-close"));
    connect(close, &QToolButton::clicked, this, [this] { m_controller->close(); });
    m_header->addAction(close);
    m_column->addWidget(m_header);
    // The layout has the header at index 0 and either this stretch or the screen at index 1;
    // render() relies on that. The stretch keeps the header at the top while there is no session.
    m_column->addStretch(1);
    connect(m_controller, &NotifierBase::changed, this, &TerminalPane::render);
    render();
}

void TerminalPane::render() {
    const SidePaneState& state = m_controller->state();
    const auto active = state.activeSession();
    QList<PaneTab::Spec> tabs;
    for (qsizetype i = 0; i < state.sessions.size(); ++i) {
        const auto& session = state.sessions[i];
        PaneTab::Spec spec;
        // Built from the session's id and not its position, so a tab keeps its key when an earlier
        // one is closed.
        spec.key = QStringLiteral("terminal-tab-") + QString::number(session->id());
        spec.label = session->title();
        spec.icon = AppIcon::terminal;
        spec.active = session == active;
        spec.dimmed = !session->running();
        const int index = static_cast<int>(i);
        // The index is the position at this render; a change of the list brings a new render with
        // new callbacks.
        spec.onSelect = [this, index] { m_controller->select(index); };
        // A weak pointer, so that a tab's callback does not keep a closed session alive; if the
        // session is gone, the click does nothing.
        std::weak_ptr<TerminalSession> weak = session;
        spec.onClose = [this, weak] {
            if (auto held = weak.lock()) m_controller->closeTerminal(held);
        };
        tabs.append(spec);
    }
    m_header->setTabs(tabs);
    m_restart->setVisible(active && !active->running());
    // The screen is replaced only when the active session is another one. Otherwise it stays, with
    // its selection and scroll offset.
    if (m_screen && (!active || m_screen->session() != active)) {
        // Asked before hiding, since hiding a widget takes the focus away from it.
        const bool focused = m_screen->hasFocus();
        m_screen->hide();
        m_screen->deleteLater();
        m_screen = nullptr;
        // Keeps the focus in the pane instead of letting it move to some field; the new screen
        // then takes it when it is first shown.
        if (focused) setFocus();
    }
    if (active && !m_screen) {
        m_screen = new TerminalScreen(active, this);
        // Index 1 holds the stretch or the item of the screen just retired. Deleting a layout item
        // does not delete its widget, which is left to deleteLater().
        QLayoutItem* stretch = m_column->takeAt(1);
        delete stretch;
        m_column->addWidget(m_screen, 1);
    } else if (!active && m_column->count() < 2) {
        m_column->addStretch(1);
    }
}

void TerminalPane::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Covers the area that the header and the screen leave free, in the same colour as the
    // screen's background.
    painter.fillRect(rect(), appThemeOf(this).surface);
}

}  // namespace vorblen
