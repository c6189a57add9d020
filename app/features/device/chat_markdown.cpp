/*
 * Shows Markdown as one widget whose text can be selected across blocks. New text is parsed into
 * blocks, each block is laid out into pieces, and placing stacks the blocks and gives every piece
 * an offset in one running text. Painting, hit testing, links and copying all work from those
 * pieces and offsets, so they first bring the layout up to date for the current width. Code sits
 * in child widgets that draw themselves but take their share of the selection from the parent.
 * Long texts start with estimated heights that are replaced as blocks come near the view.
 */
#include "app/features/device/chat_markdown.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/features/device/code_highlight.h"
#include "app/l10n/app_localizations.h"
#include "app/store/platform_security.h"
#include "app/ui/app_icons.h"
#include "app/ui/app_style.h"
#include "app/ui/toast.h"

namespace vorblen {
namespace {

constexpr int kBlockGap = 8;
constexpr int kQuoteIndent = 14;
constexpr int kListIndent = 22;
constexpr int kCellPadX = 10;
constexpr int kCellPadY = 6;
constexpr int kCodeHeaderHeight = 34;
// Past this many blocks only those within the margin of the view are laid out at once.
constexpr size_t kLazyBlocks = 120;
constexpr int kLazyMargin = 2000;
// An image's placeholder starts with this pair; the icon is painted over it and copying drops it.
const QString kImageMark = QStringLiteral("\u2003\u2009");

// A theme without a positive body size falls back to 15. The text scale is not applied here; the
// callers multiply it in.
double markdownBaseSize(const AppTheme& theme) {
    return theme.text.bodyLarge.size > 0 ? theme.text.bodyLarge.size : 15.0;
}

QFont monoFont(const AppTheme& theme, double size) {
    // The scale is applied here, so callers pass the unscaled size.
    QFont font = fontOfPixelSize({theme.monospaceFamily, QStringLiteral("monospace")}, size * theme.textScale, 400);
    font.setStyleHint(QFont::Monospace);
    return font;
}

QColor codeBackground(const AppTheme& theme) {
    return theme.colors.sidebar;
}

QColor halfAlpha(QColor color) {
    color.setAlphaF(color.alphaF() * 0.5);
    return color;
}

// Lines at the width (none: unbounded); the height laid out.
double layLines(QTextLayout& layout, double width, double minLineHeight) {
    layout.beginLayout();
    double y = 0;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        // QTextLine needs some width, so a huge one stands for unbounded.
        line.setLineWidth(width > 0 ? width : 1e6);
        const double height = std::max(line.height(), minLineHeight);
        // A line lower than its slot is centred in it: 16 high in a slot of 21 moves down by 2.5,
        // and the next slot starts at 21. A higher line keeps its own height.
        line.setPosition(QPointF(0, y + (height - line.height()) / 2));
        y += height;
    }
    layout.endLayout();
    return y;
}

double naturalWidth(const QTextLayout& layout) {
    double width = 0;
    for (int i = 0; i < layout.lineCount(); ++i) width = std::max(width, layout.lineAt(i).naturalTextWidth());
    return width;
}

QString forCopy(QString text) {
    text.replace(kImageMark, QString());
    // The layouts hold line breaks as line separators, which other programs may not treat as new
    // lines. Code pieces keep their plain breaks and pass through unchanged.
    text.replace(QChar::LineSeparator, u'\n');
    return text;
}

}  // namespace

// ---- CodeRunScope -----------------------------------------------------------------------------

CodeRunScope::CodeRunScope(QWidget* covered, bool enabled, CanRun canRun, Run run)
    : QObject(covered), m_enabled(enabled), m_canRun(std::move(canRun)), m_run(std::move(run)) {
    // Being a child of the covered widget is what makes the scope findable in nearest(), and it
    // ties the scope's life to that widget.
    setObjectName(QStringLiteral("code-run-scope"));
}

void CodeRunScope::setEnabled(bool enabled) {
    if (enabled == m_enabled) return;
    m_enabled = enabled;
    emit enabledChanged();
}

// Both strings are taken by value, so the coroutine frame owns them while the run is awaited.
// Without a run function it finishes at once.
QCoro::Task<> CodeRunScope::run(QString code, QString language) const {
    if (m_run) co_await m_run(std::move(code), std::move(language));
}

CodeRunScope* CodeRunScope::nearest(const QWidget* position) {
    // The search starts at the widget itself and looks at direct children, so a scope covers the
    // widget it hangs on and everything below it. The innermost one wins even when it is disabled.
    for (const QWidget* w = position; w; w = w->parentWidget())
        if (auto* scope = w->findChild<CodeRunScope*>(QString(), Qt::FindDirectChildrenOnly)) return scope;
    return nullptr;
}

CodeRunScope* CodeRunScope::maybeOf(const QWidget* position) {
    CodeRunScope* scope = nearest(position);
    // A disabled inner scope gives null; the search does not go on to an enabled one further out.
    return scope && scope->enabled() ? scope : nullptr;
}

// Passes on absolute http and https addresses with a host and refuses everything else, such as a
// file path or a relative target. True means that the request was handed to the desktop, not that
// a page opened, since the result of that call is not read.
bool openLink(const QString& target) {
    const QString trimmed = target.trimmed();
    if (trimmed.isEmpty()) return false;
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme != QStringLiteral("http") && scheme != QStringLiteral("https")) return false;
    if (url.host().isEmpty()) return false;
    QDesktopServices::openUrl(url);
    return true;
}

// ---- CodeBlock --------------------------------------------------------------------------------

class CodeBody : public QWidget {
public:
    explicit CodeBody(CodeBlock* block) : QWidget(nullptr), m_block(block) {
        // Presses on the code fall through to the widgets behind it, so that a selection can run
        // from the text into the block.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    QSize sizeHint() const override { return m_size; }
    // Set by CodeBlock::buildBody() and read by heightAt() to reserve the space.
    QSize m_size;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const AppTheme& theme = appThemeOf(m_block);
        QList<QTextLayout::FormatRange> selections;
        if (m_block->m_selEnd > m_block->m_selStart) {
            QTextCharFormat format;
            format.setBackground(theme.components.textSelection.selection);
            // The offsets count characters of the code. They fit the layout because each line
            // break was replaced there by exactly one character.
            selections.append({m_block->m_selStart, m_block->m_selEnd - m_block->m_selStart, format});
        }
        m_block->m_layout->draw(&painter, QPointF(0, 0), selections);
    }

private:
    CodeBlock* m_block;
};

CodeBlock::CodeBlock(QString code, QString language, QWidget* parent)
    : QFrame(parent), m_code(std::move(code)), m_language(std::move(language)) {
    setObjectName(QStringLiteral("code-block"));
    setAttribute(Qt::WA_StyledBackground, false);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 2, 6, 10);
    column->setSpacing(0);
    // A header of fixed height, so that the height the markdown reserves is the one laid out.
    auto* headerRow = new QWidget(this);
    headerRow->setFixedHeight(kCodeHeaderHeight);
    auto* header = new QHBoxLayout(headerRow);
    header->setContentsMargins(0, 0, 0, 0);
    m_header = header;
    header->setSpacing(2);
    m_label = new QLabel(m_language, headerRow);
    m_label->setObjectName(QStringLiteral("code-language"));
    // The language comes from the message text, so it must not be read as rich text.
    m_label->setTextFormat(Qt::PlainText);
    header->addWidget(m_label, 1);
    m_copy = new QToolButton(headerRow);
    m_copy->setObjectName(QStringLiteral("copy-code"));
    header->addWidget(m_copy);
    column->addWidget(headerRow);
    m_scroll = new QScrollArea(this);
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // No vertical bar is needed, because heightAt() fixes the area's height to that of the whole
    // code.
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->viewport()->setAutoFillBackground(false);
    // Together with the same attribute on the body this leaves presses to the markdown widget,
    // while the scroll bar, which is not part of the viewport, still takes its own.
    m_scroll->viewport()->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_scroll->setWidgetResizable(false);
    m_body = new CodeBody(this);
    m_scroll->setWidget(m_body);
    m_body->setAutoFillBackground(false);
    column->addWidget(m_scroll);
    connect(m_copy, &QToolButton::clicked, this, &CodeBlock::copyCode);
    // Both builders use the label, the body and the copy button, so they run after these exist.
    buildBody();
    buildHeader();
}

// Builds everything that depends on the theme's fonts and colours: the layout, its formats, the
// body's size and the label. It can run again at any time, because each part is replaced as a
// whole.
void CodeBlock::buildBody() {
    const AppTheme& theme = appThemeOf(this);
    const double size = markdownBaseSize(theme) * 0.92;
    TextStyle style{.size = size, .weight = 400, .height = 1.45, .color = theme.onSurface};
    m_layout = std::make_unique<QTextLayout>();
    m_layout->setFont(monoFont(theme, size));
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    m_layout->setTextOption(option);
    const bool dark = theme.brightness == Brightness::dark;
    QString text = m_code;
    // One character for one, so offsets into the original code stay valid for the highlighter's
    // formats and for the selection.
    text.replace(u'\n', QChar::LineSeparator);
    m_layout->setText(text);
    // Without a highlighting result the whole text gets the plain text colour; the object name
    // tells the two cases apart.
    if (const std::optional<HighlightedCode> coloured = highlightCode(m_code, m_language, style, dark)) {
        m_layout->setFormats(coloured->formats);
        m_body->setObjectName(QStringLiteral("code-highlighted"));
    } else {
        QTextCharFormat plain;
        plain.setForeground(theme.onSurface);
        m_layout->setFormats({{0, static_cast<int>(text.size()), plain}});
        m_body->setObjectName(QStringLiteral("code-plain"));
    }
    // Width 0 leaves the lines unbounded, as code scrolls sideways instead of wrapping. With a
    // base of 15 and a scale of 1 a line takes at least 13.8 * 1.45, about 20 pixels.
    const double height = layLines(*m_layout, 0, size * theme.textScale * 1.45);
    m_body->m_size =
        QSize(static_cast<int>(std::ceil(naturalWidth(*m_layout))) + 4, static_cast<int>(std::ceil(height)));
    m_body->resize(m_body->m_size);
    QPalette palette = m_label->palette();
    palette.setColor(QPalette::WindowText, theme.colors.muted);
    m_label->setPalette(palette);
    m_label->setFont(theme.fontFor(theme.text.labelMedium));
    // Code without a language is announced by its first line, cut to 80 characters.
    const QString name = m_language.isEmpty() ? m_code.section(u'\n', 0, 0).left(80) : m_language;
    setAccessibleName(name);
    m_body->setAccessibleName(m_code.left(200));
}

// Brings the header in line with the scope, the theme and the language. It runs from the
// constructor, on show, on a palette change and when the scope is switched, so it has to be
// repeatable without adding buttons or connections.
void CodeBlock::buildHeader() {
    ++m_headerBuilds;
    const AppTheme& theme = appThemeOf(this);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    CodeRunScope* scope = CodeRunScope::nearest(this);
    // Connecting just when the scope differs keeps repeated builds from stacking up connections,
    // each of which would call this again.
    if (scope != m_scope) {
        if (m_scope) disconnect(m_scope, nullptr, this, nullptr);
        m_scope = scope;
        if (scope) connect(scope, &CodeRunScope::enabledChanged, this, &CodeBlock::buildHeader);
    }
    m_scopeKnown = true;
    const bool runnable = scope && scope->enabled() && scope->canRun(m_language);
    auto style = [&](QToolButton* button, AppIcon icon, double iconSize, const QString& text) {
        setButtonKind(button, ButtonKind::text);
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setIcon(QIcon(appIcon(icon, theme.colors.muted, iconSize, devicePixelRatioF())));
        button->setIconSize(QSize(static_cast<int>(iconSize), static_cast<int>(iconSize)));
        button->setText(text);
        button->setAccessibleName(text);
        button->setFixedHeight(32);
        button->setAutoRaise(true);
        button->setCursor(Qt::PointingHandCursor);
        QPalette palette = button->palette();
        palette.setColor(QPalette::ButtonText, theme.colors.muted);
        button->setPalette(palette);
        button->setFont(theme.fontFor(theme.text.labelMedium));
    };
    // The run button exists while the language can be run. It is made or removed when that changes
    // and otherwise merely restyled below.
    if (runnable && !m_run) {
        m_run = new QToolButton(m_copy->parentWidget());
        m_run->setObjectName(QStringLiteral("run-code"));
        // Index 1 lies between the label and the copy button; the tab order is set to match.
        m_header->insertWidget(1, m_run);
        QWidget::setTabOrder(m_run, m_copy);
        connect(m_run, &QToolButton::clicked, this, [this] {
            // The scope is looked up again at the click, so a scope that was disabled or replaced
            // since the last build is respected.
            if (CodeRunScope* enabled = CodeRunScope::maybeOf(this)) {
                QCoro::Task<> task = enabled->run(m_code, m_language);
                // The task is tied to this block as its context; nothing is done with its end.
                QCoro::connect(std::move(task), this, [] {});
            }
        });
    } else if (!runnable && m_run) {
        delete m_run;
        m_run = nullptr;
    }
    if (m_run) style(m_run, AppIcon::play, 17, l10n.runCode());
    style(m_copy, AppIcon::copy, 15, l10n.copyButton());
    m_runShown = runnable;
}

void CodeBlock::copyCode() {
    QPointer<CodeBlock> self(this);
    // The message is fetched before the copy, so the callback needs no localisation lookup. By
    // then the block may be gone or hidden, and in that case no toast appears.
    const QString copied = L10nContext::l10n(this).copied();
    QCoro::connect(PrivateClipboard::copy(m_code), this, [self, copied] {
        if (self && self->isVisible()) showToast(self, copied);
    });
}

// Where the code's first character lies in this block's coordinates. The body's position turns
// negative when the code is scrolled, so 50 pixels of scrolling shift the result by -50, and the
// hit test finds the right character.
QPoint CodeBlock::bodyOrigin() const {
    return m_scroll->geometry().topLeft() + m_scroll->viewport()->geometry().topLeft() + m_body->pos();
}

void CodeBlock::setSelection(int start, int end) {
    // Every mouse move of a drag comes through here, so blocks whose part of the selection is
    // unchanged skip the repaint.
    if (start == m_selStart && end == m_selEnd) return;
    m_selStart = start;
    m_selEnd = end;
    m_body->update();
}

// The height needed at a width; it also fixes the scroll area to the body's height, so it is more
// than a query. A body 60 high that fits gives 2 + 34 + 60 + 10 = 106. Code wider than the inner
// width adds the height of the scroll bar.
int CodeBlock::heightAt(int width) const {
    const QMargins margins = QWidget::layout()->contentsMargins();
    const int inner = width - margins.left() - margins.right();
    const int header = kCodeHeaderHeight;
    int body = m_body->m_size.height();
    if (m_body->m_size.width() > inner) body += m_scroll->horizontalScrollBar()->sizeHint().height();
    m_scroll->setFixedHeight(body);
    return margins.top() + header + body + margins.bottom();
}

void CodeBlock::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    // The scope is found once the block sits in its final place in the tree.
    if (CodeRunScope::nearest(this) != m_scope || !m_scopeKnown) buildHeader();
}

void CodeBlock::changeEvent(QEvent* event) {
    QFrame::changeEvent(event);
    // The colours are baked into formats and icons, so a new palette means building both again.
    if (event->type() == QEvent::PaletteChange) {
        buildBody();
        buildHeader();
    }
}

void CodeBlock::paintEvent(QPaintEvent*) {
    const AppTheme& theme = appThemeOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(theme.colors.line, 1));
    painter.setBrush(codeBackground(theme));
    // The half pixel inset puts the one pixel border on pixel centres, where it is drawn sharp and
    // not cut off at the edge.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

// ---- ChatMarkdown -----------------------------------------------------------------------------

struct ChatMarkdown::Piece {
    std::unique_ptr<QTextLayout> layout;  // null for code, which its block's widget lays out
    QPointF origin;                       // in the block
    // Set by place(), and valid until blocks are laid out or placed again.
    int start = 0;                        // in the whole text
    QString text;
    // Written before this piece when copying, unless it is the first one copied.
    QChar separator = u'\n';
    std::vector<std::tuple<int, int, QString>> links;  // start, length, target
    std::vector<int> images;                           // where an image mark starts
    bool code = false;
};

struct ChatMarkdown::Laid {
    MdBlock block;
    bool exact = true;  // false: an estimated height, laid out once shown
    int width = 0;
    int y = 0;
    int x = 0;
    int height = 0;
    // For a table these run row by row, with the same index as cells below.
    std::vector<Piece> pieces;
    // Drawn to the left of the block and kept out of the pieces, so that it is neither selected
    // nor copied.
    std::unique_ptr<QTextLayout> marker;
    // Cell frames relative to the block's corner, padding included.
    std::vector<QRectF> cells;
    std::vector<bool> headerCells;
};

ChatMarkdown::ChatMarkdown(QString text, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("chat-markdown"));
    setFocusPolicy(Qt::ClickFocus);
    // Needed for the hand cursor over links, which relies on moves without a pressed button.
    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setText(text);
}

// Defined here because Laid is complete only in this file, and the owned layouts need the complete
// type to be destroyed.
ChatMarkdown::~ChatMarkdown() = default;

void ChatMarkdown::setText(const QString& text) {
    // The same text again keeps the selection and the layout. The second test lets the first call
    // through even when the text is empty.
    if (text == m_text && !m_blocks.empty()) return;
    m_text = text;
    m_blocks = parseMarkdown(text);
    QString name = text.left(200);
    setAccessibleName(name);
    // Code widgets: kept where their block is unchanged, replaced where it changed.
    std::vector<QPointer<CodeBlock>> widgets(m_blocks.size());
    for (size_t i = 0; i < m_blocks.size(); ++i) {
        if (m_blocks[i].kind != MdBlockKind::code) continue;
        // Widgets are matched by block index. Text that grows at its end therefore keeps its
        // earlier code blocks with their scroll position, while a block inserted before them
        // shifts the index and leads to new widgets.
        if (i < m_codeWidgets.size() && m_codeWidgets[i] && m_codeWidgets[i]->code() == m_blocks[i].code &&
            m_codeWidgets[i]->language() == m_blocks[i].language) {
            widgets[i] = m_codeWidgets[i];
            // Emptied so that the loop below, which deletes what is left over, spares the widget
            // just kept.
            m_codeWidgets[i] = nullptr;
        } else {
            auto* block = new CodeBlock(m_blocks[i].code, m_blocks[i].language, this);
            // A child made after its parent was shown stays hidden until it is shown itself.
            if (isVisible()) block->show();
            widgets[i] = block;
        }
    }
    for (auto& stale : m_codeWidgets) delete stale.data();
    m_codeWidgets = std::move(widgets);
    m_dirty = true;
    // The old offsets mean nothing in the new text.
    m_anchor = m_focus = 0;
    updateGeometry();
    if (width() > 0) {
        relayout(width(), false);
        placeCodeBlocks();
    }
    update();
}

QList<CodeBlock*> ChatMarkdown::codeBlocks() const {
    QList<CodeBlock*> out;
    for (const auto& widget : m_codeWidgets)
        if (widget) out << widget.data();
    return out;
}

// Lays out one block on its own, without its vertical position or its text offsets, which place()
// adds. With exact false, paragraphs, headings and tables get a cheap estimate of their height and
// are marked for a later layout.
std::unique_ptr<ChatMarkdown::Laid> ChatMarkdown::layBlock(const MdBlock& block, int width, bool exact) const {
    if (exact) ++m_layoutCount;
    const AppTheme& theme = appThemeOf(this);
    const double base = markdownBaseSize(theme);
    auto laid = std::make_unique<Laid>();
    laid->block = block;
    laid->x = block.quoteDepth * kQuoteIndent + block.listDepth * kListIndent;
    // One quote level and two list levels indent by 14 + 2 * 22 = 58 pixels. Deep nesting in a
    // narrow view still leaves 40 pixels for the text.
    laid->width = std::max(40, width - laid->x);
    const QColor textColor = block.quoteDepth > 0 ? theme.colors.muted : theme.onSurface;

    auto fontAt = [&](double size, int weight) {
        return fontOfPixelSize(theme.fontFamilies, size * theme.textScale, weight);
    };
    // Joins the runs into one string with a format range for each, and notes where links and image
    // marks start. The offsets count from the start of the piece, which is what linkAt() and the
    // painting expect.
    auto textLayout = [&](const std::vector<MdRun>& runs, const QFont& font, Piece& piece) {
        QString text;
        QList<QTextLayout::FormatRange> formats;
        for (const MdRun& run : runs) {
            QTextCharFormat format;
            format.setForeground(textColor);
            if (run.styles & mdStrong) format.setFontWeight(QFont::Bold);
            if (run.styles & mdEmphasis) format.setFontItalic(true);
            if (run.styles & mdStrike) format.setFontStrikeOut(true);
            if (run.styles & mdCode) {
                format.setFont(monoFont(theme, base * 0.92), QTextCharFormat::FontPropertiesSpecifiedOnly);
                format.setBackground(theme.colors.selected);
                format.setForeground(theme.onSurface);
            }
            // Comes after the code style on purpose: linked code keeps its background but takes
            // the link's colour.
            if (run.styles & mdLink) {
                format.setForeground(theme.colors.accent);
                format.setFontUnderline(true);
                format.setUnderlineColor(halfAlpha(theme.colors.accent));
                piece.links.emplace_back(static_cast<int>(text.size()), static_cast<int>(run.text.size()), run.href);
            }
            QString shown = run.text;
            if (run.styles & mdImage) {
                piece.images.push_back(static_cast<int>(text.size()));
                // The icon is painted over this mark, so the recorded position is that of the mark
                // and not of the description after it.
                shown = kImageMark + run.text;
                format.setForeground(theme.colors.muted);
            }
            shown.replace(u'\n', QChar::LineSeparator);
            formats.append({static_cast<int>(text.size()), static_cast<int>(shown.size()), format});
            text += shown;
        }
        piece.text = text;
        piece.layout = std::make_unique<QTextLayout>(text, font);
        QTextOption option;
        // A long word or address without spaces is broken inside rather than running out of the
        // widget.
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        piece.layout->setTextOption(option);
        piece.layout->setFormats(formats);
    };

    switch (block.kind) {
        case MdBlockKind::paragraph:
        case MdBlockKind::heading: {
            double size = base;
            int weight = 400;
            double lineFactor = 1.4;
            int above = 0;
            if (block.kind == MdBlockKind::heading) {
                static const double factors[] = {1.4, 1.25, 1.12};
                // With a base of 15 the first three levels come to 21, 18.75 and 16.8. Deeper ones
                // keep the base size and stand out by weight alone.
                size = block.level >= 1 && block.level <= 3 ? base * factors[block.level - 1] : base;
                weight = 700;
                lineFactor = 1.35;
                above = block.level <= 2 ? 6 : block.level == 3 ? 4 : 0;
            }
            Piece piece;
            const QFont font = fontAt(size, weight);
            textLayout(block.runs, font, piece);
            const double lineHeight = size * theme.textScale * lineFactor;
            double height = 0;
            if (exact) {
                height = layLines(*piece.layout, laid->width, lineHeight);
            } else {
                // Far from view: the text's length in average characters stands in for its lines.
                const double perLine =
                    std::max(1.0, laid->width / std::max(1.0, QFontMetricsF(font).averageCharWidth()));
                double lines = 0;
                // At 600 pixels and 8 per character a line holds 75 characters, so 160 characters
                // count as 3 lines. An empty line counts as one.
                for (const QString& line : piece.text.split(QChar::LineSeparator))
                    lines += std::max(1.0, std::ceil(static_cast<double>(line.size()) / perLine));
                height = lines * std::max(lineHeight, QFontMetricsF(font).height());
                // The text is already in the piece, so its offsets are right; what is missing
                // until ensureExact() are the lines.
                laid->exact = false;
            }
            piece.origin = QPointF(0, above);
            laid->height = above + static_cast<int>(std::ceil(height));
            laid->pieces.push_back(std::move(piece));
            break;
        }
        case MdBlockKind::rule:
            laid->height = 9;
            break;
        case MdBlockKind::code: {
            Piece piece;
            // The piece draws nothing but carries the code, so that the block takes part in
            // offsets, selection and copying.
            piece.code = true;
            piece.text = block.code;
            laid->pieces.push_back(std::move(piece));
            laid->x = block.quoteDepth * kQuoteIndent + block.listDepth * kListIndent;
            laid->height = 0;  // the widget's, set when placed
            break;
        }
        case MdBlockKind::table: {
            size_t columns = 0;
            for (const auto& row : block.rows) columns = std::max(columns, row.size());
            if (columns == 0) break;
            if (!exact) {
                // One line of text per row is assumed. With a base of 15 a row is 21 + 12 = 33
                // pixels, so four rows give 133 with the closing border.
                laid->height = static_cast<int>(block.rows.size()) *
                                   static_cast<int>(base * theme.textScale * 1.4 + 2 * kCellPadY) +
                               1;
                laid->exact = false;
                break;
            }
            std::vector<double> natural(columns, 0);
            std::vector<std::vector<Piece>> cells;
            for (size_t r = 0; r < block.rows.size(); ++r) {
                std::vector<Piece> row;
                for (size_t c = 0; c < columns; ++c) {
                    Piece piece;
                    static const std::vector<MdRun> empty;
                    // Short rows are filled with empty cells, so every row has the same number and
                    // the indexes stay regular. Row 0 is the bold header.
                    textLayout(c < block.rows[r].size() ? block.rows[r][c] : empty, fontAt(base, r == 0 ? 700 : 400),
                               piece);
                    // A first pass without a width limit, just to learn how wide each column would
                    // like to be.
                    layLines(*piece.layout, 0, 0);
                    natural[c] = std::max(natural[c], naturalWidth(*piece.layout) + 2 * kCellPadX + 1);
                    // A row starts on a new line and its other cells follow after tabs, so a
                    // copied table can be pasted into a spreadsheet.
                    piece.separator = c == 0 ? u'\n' : u'\t';
                    row.push_back(std::move(piece));
                }
                cells.push_back(std::move(row));
            }
            double total = 0;
            for (double w : natural) total += w;
            // Columns that ask for 300 and 500 in a width of 400 get 150 and 250. The floor of 30
            // pixels a column comes first, so a table with many columns can end up wider than the
            // block.
            if (total > laid->width)
                for (double& w : natural) w = std::max(3.0 * kCellPadX, w * laid->width / total);
            double y = 0;
            for (size_t r = 0; r < cells.size(); ++r) {
                // The second pass wraps each cell at its column's final width; the tallest cell
                // sets the height of the row.
                double rowHeight = 0;
                for (size_t c = 0; c < columns; ++c)
                    rowHeight = std::max(rowHeight, layLines(*cells[r][c].layout, natural[c] - 2 * kCellPadX,
                                                             base * theme.textScale * 1.4));
                double x = 0;
                for (size_t c = 0; c < columns; ++c) {
                    cells[r][c].origin = QPointF(x + kCellPadX, y + kCellPadY);
                    laid->cells.push_back(QRectF(x, y, natural[c], rowHeight + 2 * kCellPadY));
                    laid->headerCells.push_back(r == 0);
                    laid->pieces.push_back(std::move(cells[r][c]));
                    x += natural[c];
                }
                y += rowHeight + 2 * kCellPadY;
            }
            laid->height = static_cast<int>(std::ceil(y)) + 1;
            break;
        }
    }
    // A task item gets a painted check box in place of its marker.
    if (!block.marker.isEmpty() && !block.task) {
        laid->marker = std::make_unique<QTextLayout>(block.marker, fontAt(base, 400));
        layLines(*laid->marker, 0, base * theme.textScale * 1.4);
    }
    return laid;
}

// Brings the layout to a width. It is const because size queries need it, so what it changes are
// mutable caches. Callers that read the pieces run it first, as a query may have laid them out for
// another width in between.
void ChatMarkdown::relayout(int width, bool force) const {
    if (!force && !m_dirty && width == m_laidWidth) return;
    // A long answer lays out exactly only what is in view or near it; the rest until it is shown.
    const bool lazy = m_blocks.size() > kLazyBlocks;
    const QRect visible = isVisible() ? visibleRegion().boundingRect() : QRect();
    // A hidden widget has no visible area, so its first 2000 pixels count as near. Otherwise the
    // margin applies above and below the view.
    const int exactUntil = (visible.isEmpty() ? 0 : visible.bottom()) + kLazyMargin;
    std::vector<std::unique_ptr<Laid>> next(m_blocks.size());
    int top = 0;
    for (size_t i = 0; i < m_blocks.size(); ++i) {
        // Blocks equal to their predecessor at the same index move over untouched, so a growing
        // answer lays out little more than its tail. A forced run skips this, because equal blocks
        // would keep their old colours.
        if (width == m_laidWidth && !force && i < m_laid.size() && m_laid[i] && m_laid[i]->block == m_blocks[i])
            next[i] = std::move(m_laid[i]);
        else
            next[i] = layBlock(m_blocks[i], width, !lazy || (top < exactUntil && top + kLazyMargin > visible.top()));
        // A running estimate that decides what is near the view; the final positions come from
        // place(). New code blocks still count as 0 high here.
        top += next[i]->height + kBlockGap;
    }
    m_laid = std::move(next);
    m_laidWidth = width;
    m_dirty = false;
    place();
}

// Replaces estimates that touch the area by real layouts, and says whether there were any. The
// heights then differ, so everything below moves and the parent's layout has to be told.
bool ChatMarkdown::ensureExact(const QRect& area) {
    bool changed = false;
    for (size_t i = 0; i < m_laid.size(); ++i) {
        const Laid& laid = *m_laid[i];
        if (laid.exact || laid.y > area.bottom() || laid.y + laid.height < area.top()) continue;
        // This destroys the object that laid refers to, so laid must not be used after it.
        m_laid[i] = layBlock(m_blocks[i], m_laidWidth, true);
        changed = true;
    }
    if (!changed) return false;
    place();
    placeCodeBlocks();
    updateGeometry();
    return true;
}

// Stacks the blocks and numbers the text. It has to follow each change to the laid blocks, since
// positions and offsets depend on all blocks before them.
void ChatMarkdown::place() const {
    const int width = m_laidWidth;
    int y = 0;
    int offset = 0;
    bool first = true;
    for (size_t i = 0; i < m_laid.size(); ++i) {
        Laid& laid = *m_laid[i];
        // A code block's height is known first here, from its widget.
        if (laid.block.kind == MdBlockKind::code && i < m_codeWidgets.size() && m_codeWidgets[i])
            laid.height = m_codeWidgets[i]->heightAt(std::max(40, width - laid.x));
        if (i > 0) y += kBlockGap;
        laid.y = y;
        y += laid.height;
        for (Piece& piece : laid.pieces) {
            // One position is left between pieces, matching the single separator character: "abc"
            // and "de" start at 0 and 4, so the end of the first, 3, differs from the start of the
            // second.
            if (!first) ++offset;
            first = false;
            piece.start = offset;
            offset += static_cast<int>(piece.text.size());
        }
    }
    m_height = y;
}

// Kept apart from place(), which also runs for widths that are merely being asked about. Moving
// the widgets belongs to the real width, so relayout(width()) has to come first.
void ChatMarkdown::placeCodeBlocks() {
    for (size_t i = 0; i < m_laid.size() && i < m_codeWidgets.size(); ++i) {
        if (!m_codeWidgets[i]) continue;
        const Laid& laid = *m_laid[i];
        m_codeWidgets[i]->setGeometry(laid.x, laid.y, std::max(40, width() - laid.x), laid.height);
    }
}

int ChatMarkdown::heightForWidth(int width) const {
    relayout(width, false);
    return m_height;
}

QSize ChatMarkdown::sizeHint() const {
    // Before the widget has a width, 600 is assumed.
    const int w = width() > 0 ? width() : 600;
    return {w, heightForWidth(w)};
}

QSize ChatMarkdown::minimumSizeHint() const {
    return {80, 0};
}

void ChatMarkdown::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    relayout(width(), false);
    placeCodeBlocks();
}

void ChatMarkdown::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        // The text is the same, so without force the old colours and fonts would stay.
        relayout(width(), true);
        placeCodeBlocks();
        update();
    }
}

void ChatMarkdown::paintEvent(QPaintEvent* event) {
    relayout(width(), false);
    // Reaches 500 pixels past the exposed area, so that short scrolls find their blocks already
    // laid out.
    ensureExact(event->rect().adjusted(0, -kLazyMargin / 4, 0, kLazyMargin / 4));
    const AppTheme& theme = appThemeOf(this);
    QPainter painter(this);
    const int selStart = std::min(m_anchor, m_focus), selEnd = std::max(m_anchor, m_focus);
    QTextCharFormat selected;
    selected.setBackground(theme.components.textSelection.selection);
    const QRect exposed = event->rect();
    for (const auto& laidPtr : m_laid) {
        const Laid& laid = *laidPtr;
        if (laid.y > exposed.bottom() || laid.y + laid.height < exposed.top()) continue;
        const QPointF at(laid.x, laid.y);
        painter.setPen(Qt::NoPen);
        painter.setBrush(theme.colors.line);
        // One bar per level, at 0, 14 and so on. Each starts 4 pixels above its block and is 8
        // longer, so a block from 100 to 120 has its bar from 96 to 124, where that of the next
        // block takes over without a gap.
        for (int q = 0; q < laid.block.quoteDepth; ++q)
            painter.drawRect(
                QRectF(q * kQuoteIndent, laid.y - (laid.y > 0 ? kBlockGap / 2 : 0), 3, laid.height + kBlockGap));
        if (laid.block.kind == MdBlockKind::rule) {
            painter.setBrush(theme.divider);
            painter.drawRect(QRectF(laid.x, laid.y + 4, laid.width, 1));
        }
        if (!laid.pieces.empty() && laid.pieces.front().layout && laid.pieces.front().layout->lineCount() > 0) {
            const QTextLine first = laid.pieces.front().layout->lineAt(0);
            // Markers and check boxes hang on the first line's baseline, so they also fit headings
            // with larger type.
            const double baseline = laid.y + laid.pieces.front().origin.y() + first.y() + first.ascent();
            if (laid.marker && laid.marker->lineCount() > 0) {
                const QTextLine mark = laid.marker->lineAt(0);
                painter.setPen(theme.onSurface);
                laid.marker->draw(&painter,
                                  QPointF(laid.x - mark.naturalTextWidth() - 6, baseline - mark.ascent() - mark.y()));
            } else if (laid.block.task) {
                // 19 to the left and 13 wide, the box ends 6 pixels before the text, just as the
                // markers do.
                const QRectF box(laid.x - 19, baseline - 12, 13, 13);
                painter.setPen(QPen(theme.colors.muted, 1.3));
                painter.setBrush(*laid.block.task ? theme.colors.accent : Qt::transparent);
                painter.setRenderHint(QPainter::Antialiasing);
                painter.drawRoundedRect(box, 3, 3);
                if (*laid.block.task) paintAppIcon(painter, AppIcon::check, box.adjusted(1, 1, -1, -1), theme.onAccent);
                painter.setRenderHint(QPainter::Antialiasing, false);
            }
        }
        if (laid.block.kind == MdBlockKind::table) {
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(theme.colors.line, 1));
            for (const QRectF& cell : laid.cells) painter.drawRect(cell.translated(at).adjusted(0.5, 0.5, -0.5, -0.5));
        }
        for (const Piece& piece : laid.pieces) {
            if (piece.code) {
                continue;
            }
            QList<QTextLayout::FormatRange> selections;
            // Cuts the selection to the piece: with a start of 10, a length of 5 and a selection
            // from 12 to 30, characters 2 to 5 are marked. A piece outside the selection ends up
            // with no positive length.
            const int from = std::max(selStart, piece.start) - piece.start;
            const int to = std::min(selEnd, piece.start + static_cast<int>(piece.text.size())) - piece.start;
            if (to > from) selections.append({from, to - from, selected});
            const QPointF origin = at + piece.origin;
            piece.layout->draw(&painter, origin, selections);
            for (int image : piece.images) {
                const QTextLine line = piece.layout->lineForTextPosition(image);
                if (!line.isValid()) continue;
                const double x = line.cursorToX(image);
                // Centres the 16 pixel icon in the line that holds the mark, which may be any line
                // after wrapping.
                const double y = line.y() + (line.height() - 16) / 2;
                paintAppIcon(painter, AppIcon::image, QRectF(origin.x() + x, origin.y() + y, 16, 16),
                             theme.colors.muted);
            }
        }
    }
}

// Gives the offset in the whole text nearest to a point. Points outside the text are moved to a
// sensible end, so a drag past the edge still selects.
int ChatMarkdown::hit(QPoint point) {
    relayout(width(), false);
    // Estimated blocks have no lines to test, so those around the point are laid out first. That
    // can move blocks, which is why nothing is read from them earlier.
    ensureExact(QRect(point, QSize(1, 1)).adjusted(0, -200, 0, 200));
    int last = 0;
    for (size_t i = 0; i < m_laid.size(); ++i) {
        const Laid& laid = *m_laid[i];
        if (laid.pieces.empty()) continue;
        const Piece* chosen = &laid.pieces.front();
        // In the gap between blocks the upper 4 pixels belong to the block above and the rest to
        // the start of the one below.
        if (point.y() < laid.y) return chosen->start;
        last = laid.pieces.back().start + static_cast<int>(laid.pieces.back().text.size());
        if (point.y() > laid.y + laid.height + kBlockGap / 2) continue;
        if (laid.block.kind == MdBlockKind::table) {
            // Later matches overwrite earlier ones, so the rightmost cell of the row that starts
            // at or before the point is taken.
            for (size_t c = 0; c < laid.cells.size(); ++c) {
                const QRectF cell = laid.cells[c].translated(laid.x, laid.y);
                if (point.y() >= cell.top() && point.y() < cell.bottom() && (point.x() >= cell.left() || c == 0))
                    chosen = &laid.pieces[c];
            }
        }
        const QTextLayout* layout = chosen->layout.get();
        QPointF local = QPointF(point) - QPointF(laid.x, laid.y) - chosen->origin;
        if (chosen->code) {
            CodeBlock* widget = i < m_codeWidgets.size() ? m_codeWidgets[i].data() : nullptr;
            if (!widget) return chosen->start;
            // The lines of code live in the child widget, so the point is carried over into its
            // coordinates, sideways scrolling included.
            layout = &widget->textLayout();
            local = QPointF(point - widget->pos() - widget->bodyOrigin());
        }
        if (!layout || layout->lineCount() == 0) return chosen->start;
        // The last line is the default for points below all lines; points above the first are
        // handled after the loop.
        QTextLine line = layout->lineAt(layout->lineCount() - 1);
        for (int l = 0; l < layout->lineCount(); ++l) {
            if (local.y() < layout->lineAt(l).y() + layout->lineAt(l).height()) {
                line = layout->lineAt(l);
                break;
            }
        }
        if (local.y() < 0) line = layout->lineAt(0);
        return chosen->start + line.xToCursor(local.x());
    }
    // Below everything: the end of the last block that has text.
    return last;
}

// Stricter than hit(): the point has to lie on a character, and the empty space after a line's end
// is no link. Code pieces and blocks without laid out lines give none either.
QString ChatMarkdown::linkAt(QPoint point) const {
    relayout(width(), false);
    for (const auto& laidPtr : m_laid) {
        const Laid& laid = *laidPtr;
        if (point.y() < laid.y || point.y() > laid.y + laid.height) continue;
        for (const Piece& piece : laid.pieces) {
            if (!piece.layout || piece.links.empty()) continue;
            const QPointF local = QPointF(point) - QPointF(laid.x, laid.y) - piece.origin;
            for (int l = 0; l < piece.layout->lineCount(); ++l) {
                const QTextLine line = piece.layout->lineAt(l);
                if (local.y() < line.y() || local.y() >= line.y() + line.height()) continue;
                if (local.x() < 0 || local.x() > line.naturalTextWidth()) break;
                // Asks for the character under the point. The default would give the nearest gap,
                // which for the right half of a link's last character already lies behind the
                // link.
                const int position = line.xToCursor(local.x(), QTextLine::CursorOnCharacter);
                for (const auto& [start, length, href] : piece.links)
                    if (position >= start && position < start + length) return href;
            }
        }
    }
    return {};
}

// A point inside the first link with this target, in document order: 2 pixels into its first
// character and at half the line's height. Without such a link it is (-1, -1).
QPoint ChatMarkdown::linkPosition(const QString& href) const {
    relayout(width(), false);
    for (const auto& laidPtr : m_laid) {
        for (const Piece& piece : laidPtr->pieces) {
            if (!piece.layout) continue;
            for (const auto& [start, length, target] : piece.links) {
                if (target != href) continue;
                const QTextLine line = piece.layout->lineForTextPosition(start);
                const double x = line.cursorToX(start) + 2;
                return (QPointF(laidPtr->x, laidPtr->y) + piece.origin + QPointF(x, line.y() + line.height() / 2))
                    .toPoint();
            }
        }
    }
    return {-1, -1};
}

// The text pieces read the selection while painting, but code blocks draw themselves and have to
// be given their part.
void ChatMarkdown::updateSelection() {
    const int selStart = std::min(m_anchor, m_focus), selEnd = std::max(m_anchor, m_focus);
    for (size_t i = 0; i < m_laid.size() && i < m_codeWidgets.size(); ++i) {
        if (!m_codeWidgets[i] || m_laid[i]->pieces.empty()) continue;
        const Piece& piece = m_laid[i]->pieces.front();
        const int from = std::max(selStart, piece.start) - piece.start;
        const int to = std::min(selEnd, piece.start + static_cast<int>(piece.text.size())) - piece.start;
        // For a block outside the selection both values come out equal, which clears its marking.
        m_codeWidgets[i]->setSelection(std::max(0, from), std::max(from, to));
    }
    update();
}

QString ChatMarkdown::selectedText() const {
    const int selStart = std::min(m_anchor, m_focus), selEnd = std::max(m_anchor, m_focus);
    if (selEnd <= selStart) return {};
    QString out;
    bool any = false;
    for (const auto& laidPtr : m_laid) {
        for (const Piece& piece : laidPtr->pieces) {
            const int from = std::max(selStart, piece.start),
                      to = std::min(selEnd, piece.start + static_cast<int>(piece.text.size()));
            // Pieces merely touched at an edge are left out. Empty pieces inside the selection are
            // kept for their separator, so that blank table cells do not shift the columns.
            if (to < from || (to == from && piece.text.size() > 0)) continue;
            if (any) out += piece.separator;
            any = true;
            out += piece.text.mid(from - piece.start, to - from);
        }
    }
    return forCopy(out);
}

void ChatMarkdown::selectAll() {
    relayout(width(), false);
    m_anchor = 0;
    m_focus = 0;
    if (!m_laid.empty())
        for (auto it = m_laid.rbegin(); it != m_laid.rend(); ++it)
            if (!(*it)->pieces.empty()) {
                m_focus = (*it)->pieces.back().start + static_cast<int>((*it)->pieces.back().text.size());
                break;
            }
    updateSelection();
}

void ChatMarkdown::copySelection() const {
    const QString text = selectedText();
    // With nothing selected the clipboard keeps what it had.
    if (!text.isEmpty()) QGuiApplication::clipboard()->setText(text);
}

void ChatMarkdown::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    setFocus(Qt::MouseFocusReason);
    const QPoint point = event->position().toPoint();
    // With Shift a press extends the selection from the old anchor, so it does not count as the
    // start of a click on a link.
    m_pressedLink = event->modifiers() & Qt::ShiftModifier ? QString() : linkAt(point);
    m_dragged = false;
    const int at = hit(point);
    if (!(event->modifiers() & Qt::ShiftModifier)) m_anchor = at;
    m_focus = at;
    updateSelection();
}

void ChatMarkdown::mouseMoveEvent(QMouseEvent* event) {
    const QPoint point = event->position().toPoint();
    if (event->buttons() & Qt::LeftButton) {
        const int at = hit(point);
        // Movement within one character leaves the offset alone, so an unsteady click still opens
        // a link. Once set, the flag holds until the next press.
        if (at != m_focus) m_dragged = true;
        m_focus = at;
        updateSelection();
        return;
    }
    setCursor(linkAt(point).isEmpty() ? Qt::IBeamCursor : Qt::PointingHandCursor);
}

void ChatMarkdown::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    const QString link = linkAt(event->position().toPoint());
    // A link opens when press and release meet the same target without a drag between them, so
    // selecting a link's text does not follow it.
    if (!m_dragged && !m_pressedLink.isEmpty() && link == m_pressedLink) openLink(link);
    m_pressedLink.clear();
}

void ChatMarkdown::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    if (event->matches(QKeySequence::Copy)) {
        copySelection();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ChatMarkdown::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("markdown-menu"));
    // The translation context is that of Qt's own text widgets, so Qt's translations serve these
    // two entries.
    QAction* copy = menu.addAction(QCoreApplication::translate("QWidgetTextControl", "&Copy"));
    copy->setObjectName(QStringLiteral("markdown-copy"));
    copy->setShortcut(QKeySequence::Copy);
    copy->setEnabled(!selectedText().isEmpty());
    connect(copy, &QAction::triggered, this, &ChatMarkdown::copySelection);
    menu.addSeparator();
    QAction* all = menu.addAction(QCoreApplication::translate("QWidgetTextControl", "Select All"));
    all->setObjectName(QStringLiteral("markdown-select-all"));
    all->setShortcut(QKeySequence::SelectAll);
    connect(all, &QAction::triggered, this, &ChatMarkdown::selectAll);
    menu.exec(event->globalPos());
}

}  // namespace vorblen
