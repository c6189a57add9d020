/*
 * Shows a message of the user as a right-aligned column: pictures, a mode label, file chips, the
 * text, its sources and an edit button, each present only when the message has it. Editing hides
 * that view and puts a text box in its place; cancelling brings the view back, and sending does
 * the same before it hands the new text to the callback. The view is built once and kept while the
 * editor is open. Thumbnails fill in when their picture is decoded, and the small widgets paint
 * their own boxes from the current theme.
 */
#include "app/features/device/user_bubble.h"

#include <QAbstractButton>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/features/device/answer_view.h"
#include "app/features/device/image_answer.h"
#include "app/l10n/app_localizations.h"
#include "app/store/platform_security.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/flow_layout.h"
#include "app/ui/toast.h"

namespace vorblen {

namespace {

// The text bubble: corners of 18 but 6 at the bottom end one, on the container surface.
class BubbleText : public QLabel {
public:
    BubbleText(const QString& text, QWidget* parent) : QLabel(text, parent) {
        setTextFormat(Qt::PlainText);  // the user's own text, never markup
        setWordWrap(true);
        setTextInteractionFlags(Qt::TextSelectableByMouse);
        setContentsMargins(14, 10, 14, 10);
        setObjectName(QStringLiteral("user-text"));
        // Screen readers get the first 300 characters as the name, which keeps a long pasted text
        // from being read out whole.
        setAccessibleName(text.left(300));
        // With this policy Qt leaves the event to the parent widget, so a right click on the text
        // reaches UserBubble::contextMenuEvent.
        setContextMenuPolicy(Qt::NoContextMenu);  // the bubble's own menu
    }

    // As wide as its longest line up to 640, so that the end alignment does not squeeze it; the
    // layout narrows it to the column and the label wraps.
    QSize sizeHint() const override {
        int widest = 0;
        const QFontMetrics metrics(font());
        // Measures each line between newlines on its own, since the text as one string would come
        // out far too wide. A widest line of 100 px gives 100 + 14 + 14 + 2 = 130; one of 800 px
        // is held at 640 and wraps, and the height is then taken for that width.
        for (const QString& line : text().split(QLatin1Char('\n')))
            widest = qMax(widest, metrics.horizontalAdvance(line));
        const QMargins m = contentsMargins();
        const int width = qMin(640, widest + m.left() + m.right() + 2);
        return {width, heightForWidth(width)};
    }
    // The small minimum width lets a narrow column shrink the bubble, where the label's own
    // minimum could hold it wider.
    QSize minimumSizeHint() const override { return {48, QLabel::minimumSizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent* event) override {
        const AppTheme& theme = appThemeOf(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect());
        const double r = 18, small = 6;
        QPainterPath path;
        // Runs clockwise from the top left. Each corner is a curve whose control point is the
        // box's true corner; the bottom right one uses the smaller size.
        path.moveTo(box.left() + r, box.top());
        path.lineTo(box.right() - r, box.top());
        path.quadTo(box.topRight(), QPointF(box.right(), box.top() + r));
        path.lineTo(box.right(), box.bottom() - small);
        path.quadTo(box.bottomRight(), QPointF(box.right() - small, box.bottom()));
        path.lineTo(box.left() + r, box.bottom());
        path.quadTo(box.bottomLeft(), QPointF(box.left(), box.bottom() - r));
        path.lineTo(box.left(), box.top() + r);
        path.quadTo(box.topLeft(), QPointF(box.left() + r, box.top()));
        painter.fillPath(path, theme.scheme.surfaceContainerHigh);
        // The label opens a painter of its own on this widget, and only one may be active at a
        // time, so this one must end first. The fill also has to come before the text to lie
        // beneath it.
        painter.end();
        QLabel::paintEvent(event);
    }
};

// A row of the source list: "[n]", the title and the host; a click opens the URL.
class SourceRow : public QAbstractButton {
public:
    SourceRow(int number, const WebSource& source, QWidget* parent) : QAbstractButton(parent), m_number(number) {
        const AppTheme& theme = appThemeOf(parent);
        // A source without a title shows its URL instead, so the row is never blank for want of a
        // title. The host is empty when the URL has none, and the row then has a single line.
        m_title = source.title.isEmpty() ? source.url : source.title;
        m_host = QUrl(source.url).host();
        setAccessibleName(m_title);
        setAccessibleDescription(m_host);
        setToolTip(source.url);
        setFont(theme.fontFor(theme.text.bodyMedium));
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The URL is copied into the closure because the source is only a reference that may not
        // outlive the constructor.
        connect(this, &QAbstractButton::clicked, this, [url = source.url] { openSource(url); });
    }
    QSize sizeHint() const override {
        const AppTheme& theme = appThemeOf(this);
        const int small = QFontMetrics(theme.fontFor(theme.text.labelSmall)).height();
        // One line for the title, a second only when there is a host, and 5 px above and below.
        // paintEvent starts at the same 5 px, so the two must change together.
        return {300, QFontMetrics(font()).height() + (m_host.isEmpty() ? 0 : small) + 10};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const AppTheme& theme = appThemeOf(this);
        QPainter painter(this);
        if (underMouse() || hasFocus())
            painter.fillRect(rect(), overlayColor(theme.scheme.onSurface, {.hovered = true}));
        if (hasFocus()) {
            painter.setPen(QPen(theme.scheme.primary, 2));
            // A 2 px pen straddles its path, so the frame is drawn 1 px inside the edge to keep
            // its whole width within the widget.
            painter.drawRect(rect().adjusted(1, 1, -1, -1));
        }
        const QFontMetrics metrics(font());
        const int top = 5;
        painter.setFont(font());
        painter.setPen(theme.colors.muted);
        painter.drawText(QRect(12, top, 22, metrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                         QStringLiteral("[%1]").arg(m_number));
        // Title and host start after the 12 px margin, the 22 px number column and a 4 px gap, at
        // 38. In a row 420 px wide that leaves 420 - 38 - 12 = 370 for the text, and longer text
        // ends in an ellipsis.
        const int left = 12 + 22 + 4;
        const int textWidth = width() - left - 12;
        painter.setPen(theme.scheme.onSurface);
        painter.drawText(QRect(left, top, textWidth, metrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                         metrics.elidedText(m_title, Qt::ElideRight, textWidth));
        if (m_host.isEmpty()) return;
        const QFont small = theme.fontFor(theme.text.labelSmall);
        painter.setFont(small);
        painter.setPen(theme.colors.muted);
        painter.drawText(QRect(left, top + metrics.height(), textWidth, QFontMetrics(small).height()),
                         Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetrics(small).elidedText(m_host, Qt::ElideRight, textWidth));
    }

private:
    int m_number;
    QString m_title;
    QString m_host;
};

// The chips' and the source list's box: corners of 12 and a 1 px line round the fill.
void paintLinedBox(QWidget* widget, const QColor& fill) {
    QPainter painter(widget);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half pixel inset puts the 1 px line on pixel centres. On the bare edge half of it would
    // fall outside the widget and the rest would look blurred.
    path.addRoundedRect(QRectF(widget->rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    painter.fillPath(path, fill);
    painter.setPen(QPen(appThemeOf(widget).colors.line, 1));
    painter.drawPath(path);
}

// A label with one colour and font. The plain format is set before the text so that a file name
// containing tags shows as typed and is not taken for rich text.
QLabel* bubbleLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

}  // namespace

// Picks the icon from the extension alone, ignoring case. The path is cut at the last slash of
// either kind, so "C:\Docs\Report.PDF" becomes "report.pdf", then "pdf", and gets the document
// icon.
AppIcon fileIcon(const QString& name) {
    QString base = name.toLower();
    base = base.mid(qMax(base.lastIndexOf(QLatin1Char('/')), base.lastIndexOf(QLatin1Char('\\'))) + 1);
    // With no dot lastIndexOf gives -1 and the whole name is taken as the extension: "makefile"
    // matches nothing below and falls through to the code icon.
    const QString extension = base.mid(base.lastIndexOf(QLatin1Char('.')) + 1);
    if (extension == QStringLiteral("docx") || extension == QStringLiteral("pdf")) return AppIcon::document;
    if (extension == QStringLiteral("pptx")) return AppIcon::slides;
    if (extension == QStringLiteral("csv") || extension == QStringLiteral("tsv")) return AppIcon::table;
    if (extension == QStringLiteral("md") || extension == QStringLiteral("markdown") ||
        extension == QStringLiteral("txt"))
        return AppIcon::book;
    return AppIcon::code;
}

// The named modes are tested before the kind of the message, so an image message with mode "plan"
// is labelled as a plan. A message with no mode that isn't an image gets no label.
std::optional<ModeLabel> modeLabel(const AppLocalizations& l10n, const ChatMessage& message) {
    const QString mode = message.mode.value_or(QString());
    if (mode == QStringLiteral("plan")) return ModeLabel{AppIcon::checklist, l10n.cmdPlan()};
    if (mode == QStringLiteral("search")) return ModeLabel{AppIcon::globeSearch, l10n.cmdSearch()};
    if (mode == QStringLiteral("research")) return ModeLabel{AppIcon::searchList, l10n.cmdResearch()};
    if (mode == QStringLiteral("web")) return ModeLabel{AppIcon::globe, l10n.cmdWeb()};
    // Any other mode that is set, even an unlisted one, ends here with the image label.
    if (message.kind == MessageKind::image || message.mode) return ModeLabel{AppIcon::brush, l10n.imagePromptLabel()};
    return std::nullopt;
}

bool openSource(const QString& url) {
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || (parsed.scheme() != QStringLiteral("http") && parsed.scheme() != QStringLiteral("https")))
        return false;
    QDesktopServices::openUrl(parsed);
    return true;
}

// Thumbnail

Thumbnail::Thumbnail(const QString& base64, int width, QWidget* parent, int height, qreal radius)
    : QWidget(parent), m_width(width), m_height(height), m_radius(radius) {
    setObjectName(QStringLiteral("thumbnail"));
    setAccessibleName(L10nContext::l10n(parent).imageBadge());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setSource(base64);
}

void Thumbnail::setSource(const QString& base64) {
    // The closure below reads m_source, not the sender, so a late signal from the old picture
    // would be taken as news of the new one. The old connection therefore goes before the pointer
    // is replaced.
    if (m_source) disconnect(m_source.get(), nullptr, this, nullptr);
    m_source = base64Thumbnail(this, base64, m_width);
    // The first 64 base64 characters are 48 bytes, enough for a PNG's signature and the width and
    // height in its header. The widget can so take its final shape before the picture is decoded,
    // and the column doesn't jump later.
    if (const std::optional<QSize> size = pngSize(base64Bytes(base64.left(64)))) {
        m_aspect = double(size->width()) / size->height();
    }
    auto take = [this] {
        // A null image leaves the picture shown before in place, and the aspect follows whatever
        // is really shown.
        if (!m_source->image().isNull()) m_shown = m_source->image();
        if (!m_shown.isNull()) m_aspect = double(m_shown.width()) / m_shown.height();
        updateGeometry();
        update();
    };
    // A picture that is already decoded is taken at once; it needs neither a connection nor a
    // load.
    if (m_source->done()) {
        take();
        return;
    }
    // Connected before load() so that a signal sent during the call is not missed.
    connect(m_source.get(), &PictureSource::ready, this, take);
    m_source->load();
}

bool Thumbnail::ready() const {
    return m_source && m_source->done();
}

QSize Thumbnail::sizeHint() const {
    // A height above zero fixes the box. Otherwise the height follows the aspect, or 4:3 while it
    // is unknown: a width of 180 gives 135, and a 900 by 1600 picture gives 320. At least 1 px
    // remains for very wide pictures.
    if (m_height > 0) return {m_width, m_height};
    return {m_width, qMax(1, qRound(m_width / m_aspect.value_or(4.0 / 3.0)))};
}

void Thumbnail::paintEvent(QPaintEvent*) {
    const AppTheme& theme = appThemeOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), m_radius, m_radius);
    // The plain fill is all that shows until there is a picture, and it stays visible behind
    // transparent ones.
    painter.fillPath(path, theme.scheme.surfaceContainer);
    if (m_shown.isNull()) return;
    painter.setClipPath(path);
    // Scales the picture to cover the box and centres it, so the overhang is cut by the clip. A
    // 400 by 200 picture in a 100 by 100 box becomes 200 by 100 and starts at x = -50.
    const QSizeF scaled = QSizeF(m_shown.size()).scaled(QSizeF(size()), Qt::KeepAspectRatioByExpanding);
    painter.drawImage(QRectF(QPointF((width() - scaled.width()) / 2, (height() - scaled.height()) / 2), scaled),
                      m_shown);
}

// FileChip

FileChip::FileChip(const AttachedFile& file, std::function<void()> onRemove, QWidget* parent)
    : QWidget(parent), m_truncated(file.text.size() < file.chars) {
    const AppTheme& theme = appThemeOf(parent);
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    setObjectName(QStringLiteral("file-chip"));
    setAccessibleName(file.name);
    auto* row = new QHBoxLayout(this);
    // The remove button brings its own padding, so the right margin is narrower when there is one.
    row->setContentsMargins(10, 8, onRemove ? 4 : 12, 8);
    row->setSpacing(8);
    auto* icon = new QLabel(this);
    icon->setPixmap(appIcon(fileIcon(file.name), theme.scheme.onSurfaceVariant, 20, devicePixelRatioF()));
    row->addWidget(icon);
    auto* text = new QVBoxLayout;
    text->setSpacing(0);
    const QFont nameFont = theme.fontFor(theme.text.labelLarge);
    // Shortened in the middle, so both the start of the name and its extension stay readable.
    QLabel* name = bubbleLabel(QFontMetrics(nameFont).elidedText(file.name, Qt::ElideMiddle, 220), nameFont,
                               theme.scheme.onSurface, this);
    name->setObjectName(QStringLiteral("file-name"));
    name->setMaximumWidth(220);
    text->addWidget(name);
    QString detail = l10n.fileChars(file.chars);
    // The file counts as cut when less text is held than its recorded number of characters. The
    // detail still gives the full count, and turns to the warning colour.
    if (m_truncated) detail += QStringLiteral(" · ") + l10n.fileTruncated();
    m_detail = bubbleLabel(detail, theme.fontFor(theme.text.labelSmall),
                           m_truncated ? theme.colors.warning : theme.colors.muted, this);
    m_detail->setObjectName(QStringLiteral("file-detail"));
    text->addWidget(m_detail);
    row->addLayout(text);
    if (onRemove) {
        // Adds -6 to the row's spacing of 8, leaving 2 px before the button.
        row->addSpacing(2 - 8);
        auto* remove = new QToolButton(this);
        remove->setObjectName(QStringLiteral("file-remove"));
        remove->setToolTip(l10n.removeButton());
        remove->setAccessibleName(l10n.removeButton());
        remove->setAutoRaise(true);
        remove->setIconSize(QSize(16, 16));
        remove->setIcon(QIcon(appIcon(AppIcon::close, theme.scheme.onSurfaceVariant, 16, devicePixelRatioF())));
        // The callback is moved only here, after its last test above; moved earlier, it would test
        // as empty.
        connect(remove, &QToolButton::clicked, this, [onRemove = std::move(onRemove)] { onRemove(); });
        row->addWidget(remove);
    }
}

QString FileChip::detail() const {
    return m_detail->text();
}

void FileChip::paintEvent(QPaintEvent*) {
    paintLinedBox(this, appThemeOf(this).scheme.surface);
}

// SourceList

SourceList::SourceList(const std::vector<WebSource>& sources, QWidget* parent) : QWidget(parent) {
    const AppTheme& theme = appThemeOf(parent);
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    setObjectName(QStringLiteral("sources"));
    const QString header = l10n.webSources(static_cast<qint64>(sources.size()));
    setAccessibleName(header);
    setMaximumWidth(420);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 8, 0, 6);
    column->setSpacing(0);
    QLabel* title = bubbleLabel(header, theme.fontFor(theme.text.labelMedium), theme.colors.muted, this);
    title->setContentsMargins(12, 0, 12, 4);
    column->addWidget(title);
    int number = 0;
    for (const WebSource& source : sources) {
        // Rows count from 1, matching the "[n]" they paint and their object names.
        auto* row = new SourceRow(++number, source, this);
        row->setObjectName(QStringLiteral("source-%1").arg(number));
        column->addWidget(row);
    }
}

void SourceList::paintEvent(QPaintEvent*) {
    paintLinedBox(this, Qt::transparent);
}

UserBubble::UserBubble(const ChatMessage& message, bool editable, std::function<void(QString)> onEdit, QWidget* parent)
    : QWidget(parent), m_message(message), m_editable(editable), m_onEdit(std::move(onEdit)) {
    setObjectName(QStringLiteral("user-bubble"));
    setAccessibleName(message.text.left(300));
    m_column = new QVBoxLayout(this);
    // The left margin keeps the bubble clear of the start edge, so even a long message reads as
    // the user's. closeEditor puts the same margins back, so the two must stay equal.
    m_column->setContentsMargins(48, 12, 0, 0);
    m_column->setSpacing(4);
    renderView();
}

// Builds the whole view from the message. It is a single child widget so that the editor can hide
// and show it in one step.
void UserBubble::renderView() {
    const AppTheme& theme = appThemeOf(this);
    m_view = new QWidget(this);
    m_view->setObjectName(QStringLiteral("user-bubble-view"));
    m_view->setAccessibleName(m_message.text.left(300));
    auto* column = new QVBoxLayout(m_view);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    for (const QString& image : m_message.images)
        column->addWidget(new Thumbnail(image, 180, m_view), 0, Qt::AlignRight);
    if (const std::optional<ModeLabel> label = modeLabel(L10nContext::l10n(this), m_message)) {
        auto* line = new QWidget(m_view);
        line->setObjectName(QStringLiteral("mode-label"));
        line->setAccessibleName(label->text);
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(0, 2, 4, 0);
        row->setSpacing(4);
        auto* icon = new QLabel(line);
        icon->setPixmap(appIcon(label->icon, theme.colors.muted, 14, devicePixelRatioF()));
        row->addWidget(icon);
        row->addWidget(bubbleLabel(label->text, theme.fontFor(theme.text.labelMedium), theme.colors.muted, line));
        column->addWidget(line, 0, Qt::AlignRight);
    }
    if (!m_message.files.empty()) {
        auto* chips = new QWidget(m_view);
        chips->setObjectName(QStringLiteral("file-chips"));
        chips->setAccessibleName(m_message.files.front().name);
        auto* flow = new FlowLayout(chips, {.gap = 6, .lineGap = 6, .edge = Qt::AlignRight});
        // The chips get an empty callback and so have no remove button here. Their container is
        // added without an alignment, because the flow needs the full width to break lines and
        // pushes its chips to the right itself.
        for (const AttachedFile& file : m_message.files) flow->addWidget(new FileChip(file, {}, chips));
        column->addWidget(chips);
    }
    // A message of pictures or files alone gets no empty bubble.
    if (!m_message.text.isEmpty()) {
        auto* text = new BubbleText(m_message.text, m_view);
        text->setFont(theme.fontFor(theme.text.bodyLarge));
        column->addWidget(text, 0, Qt::AlignRight);
    }
    if (!m_message.sources.empty()) column->addWidget(new SourceList(m_message.sources, m_view), 0, Qt::AlignRight);
    if (m_editable) {
        auto* edit = new MiniAction(
            AppIcon::edit, L10nContext::l10n(this).editMessage(), [this] { openEditor(); }, m_view);
        edit->setObjectName(QStringLiteral("edit-user-message"));
        column->addWidget(edit, 0, Qt::AlignRight);
    }
    m_column->addWidget(m_view);
}

void UserBubble::openEditor() {
    // An open editor is kept as it is, so asking again neither stacks a second box nor loses what
    // was typed.
    if (m_editor) return;
    const AppTheme& theme = appThemeOf(this);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    m_view->hide();
    // Half the usual left margin, to give the editor more room than the bubble.
    m_column->setContentsMargins(24, 12, 0, 0);
    auto* box = new QFrame(this);
    box->setObjectName(QStringLiteral("user-editor"));
    box->setAccessibleName(l10n.editMessage());
    // The selector names this one frame, because QLabel is a QFrame too and the hint would
    // otherwise get a border as well.
    box->setStyleSheet(
        QStringLiteral("QFrame#user-editor { background: %1; border: 1.2px solid %2; border-radius: 18px; }")
            .arg(theme.scheme.surface.name(), theme.scheme.onSurface.name()));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(14, 10, 14, 10);
    column->setSpacing(6);
    m_editor = new QPlainTextEdit(m_message.text, box);
    m_editor->setObjectName(QStringLiteral("edit-message"));
    m_editor->setAccessibleName(l10n.editMessage());
    m_editor->setFrameShape(QFrame::NoFrame);
    m_editor->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; border: none; color: %1; }")
                                .arg(theme.scheme.onSurface.name()));
    m_editor->setFont(theme.fontFor(theme.text.bodyLarge));
    const int line = QFontMetrics(m_editor->font()).lineSpacing();
    // Counts newlines, not wrapped lines, and keeps the height between 1 and 8 lines; longer text
    // scrolls. Two newlines make 3 lines, so a line spacing of 20 px gives 3 * 20 + 12 = 72.
    const int lines = qBound(1, static_cast<int>(m_message.text.count(QLatin1Char('\n'))) + 1, 8);
    m_editor->setFixedHeight(lines * line + 12);
    column->addWidget(m_editor);
    auto* hint = new QLabel(l10n.editMessageHint(), box);
    hint->setObjectName(QStringLiteral("edit-hint"));
    hint->setWordWrap(true);
    hint->setFont(theme.fontFor(theme.text.bodySmall));
    QPalette palette = hint->palette();
    palette.setColor(QPalette::WindowText, theme.colors.muted);
    hint->setPalette(palette);
    column->addWidget(hint);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch(1);
    auto* cancel = new QPushButton(l10n.cancelButton(), box);
    cancel->setObjectName(QStringLiteral("edit-cancel"));
    cancel->setAccessibleName(cancel->text());
    setButtonKind(cancel, ButtonKind::text);
    connect(cancel, &QPushButton::clicked, this, [this] { closeEditor(); });
    row->addWidget(cancel);
    auto* send = new QPushButton(l10n.sendEdited(), box);
    send->setObjectName(QStringLiteral("edit-send"));
    send->setAccessibleName(send->text());
    setButtonKind(send, ButtonKind::filled);
    connect(send, &QPushButton::clicked, this, [this] { submit(); });
    row->addWidget(send);
    column->addLayout(row);
    m_column->addWidget(box);
    // Typing can go on at once from the end of the old text.
    m_editor->setFocus();
    m_editor->moveCursor(QTextCursor::End);
}

void UserBubble::closeEditor() {
    if (!m_editor) return;
    QWidget* box = m_editor->parentWidget();
    // Cleared at once, because the box lives on until the event loop deletes it and the other
    // methods take a null m_editor to mean that no editor is open.
    m_editor = nullptr;
    box->hide();
    // Deletion has to wait: the call usually comes from a click on a button inside this box, and
    // that button is still sending its signal. Hiding first takes the box out of the layout right
    // away.
    box->deleteLater();
    m_column->setContentsMargins(48, 12, 0, 0);
    m_view->show();
}

void UserBubble::submit() {
    if (!m_editor) return;
    // Read before closeEditor, which clears the pointer. The text is passed on as it stands, even
    // when empty or unchanged.
    const QString text = m_editor->toPlainText();
    closeEditor();
    // The callback comes last, when the view is back and nothing here touches the bubble any more.
    if (m_onEdit) m_onEdit(text);
}

void UserBubble::copyText() {
    QPointer<UserBubble> self(this);
    // Looked up now, while the bubble surely exists. The copy finishes later, and the toast
    // appears only if the bubble is then still alive and visible.
    const QString copied = L10nContext::l10n(this).copied();
    QCoro::connect(PrivateClipboard::copy(m_message.text), this, [self, copied] {
        if (self && self->isVisible()) showToast(self, copied);
    });
}

void UserBubble::contextMenuEvent(QContextMenuEvent* event) {
    // The bubble's menu is off during editing, so a second edit can't be started from it.
    if (m_editor) return;
    const AppLocalizations& l10n = L10nContext::l10n(this);
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("user-bubble-actions"));
    menu.addAction(l10n.copyButton(), this, [this] { copyText(); });
    // Editing is offered under the same condition as the edit button in the view; copying is there
    // for each message.
    if (m_editable) menu.addAction(l10n.editMessage(), this, [this] { openEditor(); });
    menu.exec(event->globalPos());
}

}  // namespace vorblen
