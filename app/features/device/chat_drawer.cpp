/*
 * Builds the chat's side drawer in a desktop or a touch look and slides it in over the chat as an
 * overlay. The constructor picks the look once, builds the widgets, then calls render, which
 * follows the controller's changed signal and rewrites counts, labels and dots in place. Because
 * render casts stored widget pointers back to the types the build step made, the two builders and
 * render must be changed together. Most entries run through act, which closes the drawer before
 * the action; the more-tools entry leaves it open. showChatDrawer supplies the surroundings: the
 * dimming, the size and the chat source the drawer reads from.
 */
#include "app/features/device/chat_drawer.h"

#include <QAbstractButton>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QVBoxLayout>
#include <algorithm>

#include "app/features/device/chat_source.h"
#include "app/features/device/conversation_list.h"
#include "app/features/device/screen_links.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_icons.h"
#include "app/ui/app_theme.h"
#include "app/ui/brand_mark.h"
#include "app/ui/kit_paint.h"
#include "app/ui/motion.h"
#include "app/ui/touch_look.h"

namespace vorblen {

namespace {

constexpr int kDesktopWidth = 304;
// The 48 of a RailButton plus the rail's side margins of 10 each.
constexpr int kRailWidth = 68;
// These two serve the touch rail; the dot on the desktop host card takes its colours from the
// theme.
const QColor kOnlineDot(0xFF7FE0B4);
const QColor kOfflineDot(0xFF8B929B);

QFont scaledFont(const QWidget* context, const TextStyle& style) {
    return appThemeOf(context).fontFor(style);
}

// A row of the desktop look: icon, label, optional trailing text; the whole row is the button.
class DrawerRow : public QAbstractButton {
public:
    DrawerRow(AppIcon icon, const QString& label, const QString& key, QWidget* parent)
        : QAbstractButton(parent), m_icon(icon) {
        setText(label);
        setObjectName(key);
        setAccessibleName(label);
        setFocusPolicy(Qt::StrongFocus);
        // Makes Qt repaint the row when the pointer enters or leaves; the highlight depends on it,
        // since paintEvent asks underMouse().
        setAttribute(Qt::WA_Hover);
        setFixedHeight(44);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // Leaves early on the same text, so render can call it after every state change without a
    // repaint. The count is also spoken: label "Prompts" with trailing "3" is announced as
    // "Prompts, 3". An empty text restores the plain label.
    void setTrailing(const QString& text) {
        if (text == m_trailing) return;
        m_trailing = text;
        setAccessibleName(text.isEmpty() ? this->text() : this->text() + QStringLiteral(", ") + text);
        update();
    }
    const QString& trailing() const { return m_trailing; }
    QSize sizeHint() const override { return {200, 44}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const AppTheme& theme = appThemeOf(this);
        if (underMouse() || hasFocus() || isDown()) {
            painter.setPen(Qt::NoPen);
            // Focus wins over hover, so the keyboard position stays visible under the mouse.
            painter.setBrush(hasFocus() ? theme.focus : theme.hover);
            painter.drawRoundedRect(QRectF(rect()), 12, 12);
        }
        paintAppIcon(painter, m_icon, QRectF(12, (height() - 22) / 2.0, 22, 22), theme.onSurfaceVariant);
        const int left = 12 + 22 + 14;
        int right = width() - 12;
        // The trailing text is drawn first because its width decides the room left for the label.
        // In a row 280 wide with a trailing text of 10, the label runs from 48 to 250 and is cut
        // to 202.
        if (!m_trailing.isEmpty()) {
            const QFont small = scaledFont(this, theme.text.labelMedium);
            painter.setFont(small);
            painter.setPen(theme.onSurfaceVariant);
            const int w = QFontMetrics(small).horizontalAdvance(m_trailing);
            painter.drawText(QRect(right - w, 0, w, height()), Qt::AlignVCenter | Qt::AlignRight, m_trailing);
            right -= w + 8;
        }
        painter.setFont(scaledFont(this, theme.text.bodyLarge));
        painter.setPen(theme.onSurface);
        const int labelWidth = std::max(0, right - left);
        painter.drawText(QRect(left, 0, labelWidth, height()), Qt::AlignVCenter | Qt::AlignLeft,
                         painter.fontMetrics().elidedText(text(), Qt::ElideRight, labelWidth));
    }

private:
    AppIcon m_icon;
    QString m_trailing;
};

// The pill of the more-tools entry: the icon, and its label unless compact.
class MoreToolsChip : public QAbstractButton {
public:
    // Sets no width; that comes with the first setCompact call, made from the drawer's
    // resizeEvent. The label stays in text() even while hidden, since the tooltip and the width
    // are taken from it.
    MoreToolsChip(QWidget* parent) : QAbstractButton(parent) {
        const QString label = L10nContext::l10n(parent).moreTools();
        setText(label);
        setObjectName(QStringLiteral("more-tools"));
        setAccessibleName(label);
        setFocusPolicy(Qt::StrongFocus);
        setAttribute(Qt::WA_Hover);
        setFixedHeight(36);
    }
    void setCompact(bool compact) {
        // The flag starts as not compact, so without m_sized a first call with false would look
        // like no change and the chip would never get its width.
        if (compact == m_compact && m_sized) return;
        m_sized = true;
        m_compact = compact;
        // The tooltip stands in for the label while that is hidden.
        setToolTip(compact ? text() : QString());
        const AppTheme& theme = appThemeOf(this);
        const int labelWidth =
            QFontMetrics(scaledFont(this, theme.text.labelLarge.withWeight(600))).horizontalAdvance(text());
        // Padding, icon, gap, label, padding: a label of 70 gives a chip of 124. paintEvent
        // repeats these numbers, so change them in both places.
        setFixedWidth(compact ? 40 : 14 + 18 + 8 + labelWidth + 14);
        update();
    }
    bool compact() const { return m_compact; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const AppTheme& theme = appThemeOf(this);
        QColor fill = theme.colors.tint;
        if (underMouse() || isDown()) fill = overlayColor(theme.colors.accent, {.pressed = isDown(), .hovered = true});
        painter.setPen(hasFocus() ? QPen(theme.colors.accent, 1.5) : Qt::NoPen);
        painter.setBrush(theme.colors.tint);
        // Inset by half the width of the 1.5 focus pen, so that the ring is not cut off at the
        // widget's edge.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), height() / 2.0, height() / 2.0);
        if (underMouse() || isDown()) {
            painter.setBrush(fill);
            painter.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
        }
        // Centred when compact, which is 11 from the left in a chip of 40; otherwise at the left
        // padding.
        const double iconLeft = m_compact ? (width() - 18) / 2.0 : 14;
        paintAppIcon(painter, AppIcon::more, QRectF(iconLeft, (height() - 18) / 2.0, 18, 18), theme.colors.onTint);
        if (m_compact) return;
        painter.setFont(scaledFont(this, theme.text.labelLarge.withWeight(600)));
        painter.setPen(theme.colors.onTint);
        // The right side gives up 10 rather than the full padding of 14, which leaves the label 4
        // spare pixels against clipping.
        painter.drawText(QRect(14 + 18 + 8, 0, width() - 14 - 18 - 8 - 10, height()), Qt::AlignVCenter | Qt::AlignLeft,
                         text());
    }

private:
    bool m_compact = false;
    bool m_sized = false;
};

// A square button of the touch look's rail.
class RailButton : public QAbstractButton {
public:
    // The label is kept as the tooltip, as this button never draws text; setBadge reads it back
    // from there to build the spoken name. A primary button has fixed colours and ignores
    // setColours.
    RailButton(AppIcon icon, const QString& label, const QString& key, bool primary, QWidget* parent)
        : QAbstractButton(parent), m_icon(icon), m_primary(primary) {
        setObjectName(key);
        setToolTip(label);
        setAccessibleName(label);
        setFocusPolicy(Qt::StrongFocus);
        setFixedSize(48, 48);
    }
    // Works as DrawerRow::setTrailing does: no repaint for the same text, and an empty text
    // removes the badge and restores the plain spoken name.
    void setBadge(const QString& text) {
        if (text == m_badge) return;
        m_badge = text;
        setAccessibleName(text.isEmpty() ? toolTip() : toolTip() + QStringLiteral(", ") + text);
        update();
    }
    const QString& badge() const { return m_badge; }
    // An empty value takes the dot away.
    void setDot(std::optional<QColor> color) {
        m_dot = color;
        update();
    }
    std::optional<QColor> dot() const { return m_dot; }
    // An invalid icon colour falls back to the default grey, and an invalid or fully transparent
    // fill leaves the icon standing directly on the rail.
    void setColours(QColor icon, QColor fill) {
        m_iconColour = icon;
        m_fill = fill;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const AppTheme& theme = appThemeOf(this);
        QRectF box(rect());
        if (isDown()) {
            // A pressed button shrinks by 0.72 on each side of its 48. The icon is centred in the
            // smaller box; the dot and the badge are placed from the widget's edge and stay still.
            const double shrink = box.width() * 0.015;
            box.adjust(shrink, shrink, -shrink, -shrink);
        }
        QColor fill = m_primary ? QColor(Qt::white) : m_fill;
        if (fill.isValid() && fill.alpha() > 0) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(fill);
            painter.drawRoundedRect(box, 16, 16);
        }
        if (hasFocus()) {
            painter.setPen(QPen(theme.focus, 2));
            painter.setBrush(Qt::NoBrush);
            // One pixel in and with a radius one smaller, so the two-pixel ring stays inside the
            // box and follows its corners.
            painter.drawRoundedRect(box.adjusted(1, 1, -1, -1), 15, 15);
        }
        const double size = m_primary ? 24 : 22;
        QColor icon = m_primary ? QColor(0xFF1D2430) : (m_iconColour.isValid() ? m_iconColour : QColor(0xFFD5DAE0));
        paintAppIcon(painter, m_icon, QRectF(box.center().x() - size / 2, box.center().y() - size / 2, size, size),
                     icon);
        if (m_dot) {
            // The outline in the page colour sets the dot apart from the icon beneath it.
            painter.setPen(QPen(theme.pageBackground, 2));
            painter.setBrush(*m_dot);
            painter.drawEllipse(QRectF(width() - 15, 5, 10, 10));
        }
        if (!m_badge.isEmpty()) {
            QFont font = scaledFont(this, theme.text.labelSmall.withWeight(700));
            painter.setFont(font);
            // Never narrower than it is high, so a single digit sits in a circle: text 6 wide
            // gives 16, text 20 wide gives 28. The pill is held at the right edge and grows to the
            // left.
            const int w = std::max(16, QFontMetrics(font).horizontalAdvance(m_badge) + 8);
            const QRectF pill(width() - w, 0, w, 16);
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(0xFF3B82F6));
            painter.drawRoundedRect(pill, 8, 8);
            painter.setPen(Qt::white);
            painter.drawText(pill, Qt::AlignCenter, m_badge);
        }
    }

private:
    AppIcon m_icon;
    bool m_primary;
    QString m_badge;
    std::optional<QColor> m_dot;
    QColor m_iconColour;
    QColor m_fill;
};

// A circle of one colour.
class Dot : public QWidget {
public:
    // The host card centres the dot on a text line by counting on this 8; see the margin in
    // buildDesktop.
    Dot(QWidget* parent) : QWidget(parent) { setFixedSize(8, 8); }
    void setColour(QColor colour) {
        if (colour == m_colour) return;
        m_colour = colour;
        update();
    }
    QColor colour() const { return m_colour; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_colour);
        painter.drawEllipse(QRectF(rect()));
    }

private:
    QColor m_colour;
};

// The icon tile of the host card.
class IconTile : public QWidget {
public:
    IconTile(AppIcon icon, QWidget* parent) : QWidget(parent), m_icon(icon) { setFixedSize(40, 40); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const AppTheme& theme = appThemeOf(this);
        painter.setPen(Qt::NoPen);
        painter.setBrush(theme.colors.tint);
        painter.drawRoundedRect(QRectF(rect()), 12, 12);
        paintAppIcon(painter, m_icon, QRectF(10, 10, 20, 20), theme.colors.onTint);
    }

private:
    AppIcon m_icon;
};

// Searches every message of every conversation for the latest one that carries a speed. Messages
// without one are passed over, so if the newest reply has none, an older figure is still shown. On
// equal times the first found stays. The cost grows with the whole history, and hostCardStatus
// pays it on each update while connected.
std::optional<double> newestSpeed(const DeviceState& state) {
    const ChatMessage* newest = nullptr;
    for (const Conversation& conversation : state.conversations) {
        for (const ChatMessage& message : conversation.messages) {
            if (!message.speed) continue;
            if (!newest || message.at > newest->at) newest = &message;
        }
    }
    if (!newest) return std::nullopt;
    return newest->speed;
}

// Keeps the drawer as high as the overlay it stands in.
class FollowHeight : public QObject {
public:
    // Belongs to the barrier and goes away with it. The two widgets are held as plain pointers and
    // must last as long as the barrier can still be resized. The sizes are applied at once as
    // well, because a barrier that already has its final size may send no further resize event.
    FollowHeight(QWidget* barrier, QWidget* dim, QWidget* panel, int width)
        : QObject(barrier), m_dim(dim), m_panel(panel), m_width(width) {
        barrier->installEventFilter(this);
        apply(barrier->size());
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize) apply(static_cast<QWidget*>(watched)->size());
        // The event is watched, not consumed; the barrier still handles its own resize.
        return false;
    }

private:
    void apply(QSize size) {
        m_dim->setGeometry(0, 0, size.width(), size.height());
        // A width of 0 asks for 88 percent of the overlay, at most 340: an overlay of 360 gives
        // 316, one of 412 gives 340.
        const int width = m_width > 0 ? m_width : std::min(340, static_cast<int>(size.width() * 0.88));
        // Keeps the current x, so a resize during the opening slide does not make the panel jump.
        m_panel->setGeometry(m_panel->x(), 0, width, size.height());
    }
    QWidget* m_dim;
    QWidget* m_panel;
    int m_width;
};

// The dimming beside the drawer; clicks pass through to the barrier, which closes it.
class Dim : public QWidget {
public:
    explicit Dim(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), appThemeOf(this).barrier);
    }
};

}  // namespace

// Decides whether the chip must drop its label so that the settings label beside it fits. The
// fixed parts add up to 126: with labels of 90 and 50 the row needs 266, so 266 keeps the chip's
// label and 265 drops it. The fonts measured here must stay the ones DrawerRow and MoreToolsChip
// draw with, or the answer no longer fits what is on screen.
bool moreToolsCompact(const QWidget* context, const QString& settingsLabel, int availableWidth) {
    const AppTheme& theme = appThemeOf(context);
    const int a = QFontMetrics(theme.fontFor(theme.text.bodyLarge)).horizontalAdvance(settingsLabel);
    const int b = QFontMetrics(theme.fontFor(theme.text.labelLarge.withWeight(600)))
                      .horizontalAdvance(L10nContext::l10n(context).moreTools());
    return availableWidth < a + 56 + 20 + b + 46 + 4;
}

// While connected the line is built from up to three parts, and a missing latency or speed simply
// drops out. Any status other than connected or connecting reads as offline.
QString hostCardStatus(const AppLocalizations& l10n, const DeviceState& state, bool local,
                       std::optional<uint32_t> latencyMs) {
    switch (state.status) {
        case LinkStatus::connected: {
            QStringList parts{local ? l10n.hostLocal() : l10n.hostOnline()};
            // A latency that rounds to 0 is shown as 1, since no link answers in no time.
            if (latencyMs) parts << l10n.hostLatency(std::max<qint64>(1, *latencyMs));
            // One decimal, with a point in every language: 31.24 becomes "31.2 tok/s".
            if (auto speed = newestSpeed(state)) parts << QString::number(*speed, 'f', 1) + QStringLiteral(" tok/s");
            return parts.join(QStringLiteral(" · "));
        }
        case LinkStatus::connecting:
            return l10n.statusConnecting();
        default:
            return l10n.offline();
    }
}

// The look is settled here and stays for the life of the drawer. Building comes before render,
// which writes straight into the widgets the build step creates.
ChatDrawer::ChatDrawer(AppScope& scope, Actions actions, QWidget* parent)
    : QWidget(parent), m_scope(scope), m_actions(std::move(actions)), m_touch(SeaStyle::of(parent) != nullptr) {
    setObjectName(QStringLiteral("chat-drawer"));
    setAccessibleName(L10nContext::l10n(parent).chatLabel());
    setAutoFillBackground(true);
    if (m_touch) {
        buildTouch();
    } else {
        buildDesktop();
    }
    render();
}

// Looked up through the drawer's place in the widget tree at each call rather than stored, so the
// answer follows the source the drawer stands under.
DeviceController& ChatDrawer::controller() const {
    return ChatSource::of(this).read(m_scope);
}

// Stacks header, host card, entries, conversation list and bottom row. A local chat gets neither
// the header nor the bottom row, so m_bottomRow and m_moreTools are not created for it, and code
// that uses them has to test first.
void ChatDrawer::buildDesktop() {
    const AppTheme& theme = appThemeOf(this);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    QPalette palette = this->palette();
    // The constructor turned on background filling, which paints with the Window colour, so this
    // is what colours the drawer.
    palette.setColor(QPalette::Window, theme.components.drawer.background);
    setPalette(palette);
    const bool local = ChatSource::isLocal(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 10);
    column->setSpacing(4);
    if (local) {
        column->addSpacing(8);
    } else {
        auto* header = new QHBoxLayout;
        header->setContentsMargins(6, 4, 6, 8);
        header->setSpacing(10);
        header->addWidget(new BrandMark(28, this));
        auto* title = new QLabel(l10n.appTitle(), this);
        title->setObjectName(QStringLiteral("drawer-title"));
        applyTextStyle(title, theme, theme.text.titleMedium.withWeight(600), theme.onSurface);
        header->addWidget(title, 1);
        column->addLayout(header);
    }
    // The host card.
    auto* card = new QWidget(this);
    card->setObjectName(QStringLiteral("host-card"));
    card->setAccessibleName(l10n.hostDefaultName());
    auto* cardRow = new QHBoxLayout(card);
    cardRow->setContentsMargins(6, 6, 6, 10);
    cardRow->setSpacing(12);
    cardRow->addWidget(new IconTile(AppIcon::computer, card));
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    // Left empty here, as is the status label below; render fills both in.
    m_hostName = new QLabel(card);
    m_hostName->setObjectName(QStringLiteral("host-card-name"));
    applyTextStyle(m_hostName, theme, theme.text.bodyLarge.withWeight(600), theme.onSurface);
    lines->addWidget(m_hostName);
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(6);
    auto* dot = new Dot(card);
    m_statusDot = dot;
    // Level with the first line of the status.
    auto* dotBox = new QVBoxLayout;
    // Half of what the text line is higher than the dot: a line of 14 gives a margin of 3.
    dotBox->setContentsMargins(0, (QFontMetrics(theme.fontFor(theme.text.labelSmall)).height() - 8) / 2, 0, 0);
    dotBox->addWidget(dot);
    // Holds the dot at the top when the status wraps onto a second line.
    dotBox->addStretch(1);
    statusRow->addLayout(dotBox);
    m_status = new QLabel(card);
    m_status->setObjectName(QStringLiteral("host-card-status"));
    m_status->setWordWrap(true);
    applyTextStyle(m_status, theme, theme.text.labelSmall, theme.onSurfaceVariant);
    statusRow->addWidget(m_status, 1);
    lines->addLayout(statusRow);
    cardRow->addLayout(lines, 1);
    column->addWidget(card);

    auto* newChat = new DrawerRow(AppIcon::add, l10n.newChat(), QStringLiteral("drawer-new-chat"), this);
    // With no conversation selected the chat starts a new one; the selection is made after the
    // drawer has been closed.
    connect(newChat, &QAbstractButton::clicked, this, [this] { act([this] { controller().select(std::nullopt); }); });
    column->addWidget(newChat);
    auto* prompts = new DrawerRow(AppIcon::chat, l10n.sharedPrompts(), QStringLiteral("drawer-prompts"), this);
    m_promptCount = nullptr;
    // The same member holds a DrawerRow here and a RailButton in the touch look; render tells them
    // apart by m_touch.
    m_promptBadge = prompts;
    connect(prompts, &QAbstractButton::clicked, this, [this] { act(m_actions.openPrompts); });
    column->addWidget(prompts);

    // Opening a conversation closes the drawer, because the close action is handed over as the
    // list's callback. The stretch gives the list all the height the other entries leave.
    m_list = new ConversationList(m_scope, {.onOpen = m_actions.close, .sidebar = false}, this);
    column->addWidget(m_list, 1);

    if (!local) {
        auto* divider = new QWidget(this);
        divider->setFixedHeight(1);
        divider->setAutoFillBackground(true);
        QPalette line = divider->palette();
        line.setColor(QPalette::Window, theme.divider);
        divider->setPalette(line);
        column->addWidget(divider);
        m_bottomRow = new QWidget(this);
        m_bottomRow->setObjectName(QStringLiteral("drawer-bottom"));
        m_bottomRow->setAccessibleName(l10n.deviceSettingsTitle());
        auto* bottom = new QHBoxLayout(m_bottomRow);
        // The right margin of 14 is subtracted again in resizeEvent when the room for the chip is
        // worked out.
        bottom->setContentsMargins(0, 4, 14, 0);
        bottom->setSpacing(8);
        auto* settings = new DrawerRow(AppIcon::settings, l10n.deviceSettingsTitle(), QStringLiteral("drawer-settings"),
                                       m_bottomRow);
        connect(settings, &QAbstractButton::clicked, this, [this] { act([this] { openSettings(); }); });
        bottom->addWidget(settings, 1);
        auto* chip = new MoreToolsChip(m_bottomRow);
        m_moreTools = chip;
        // Not sent through act, as the drawer stays open beneath the tools.
        connect(chip, &QAbstractButton::clicked, this, [this] { openMoreTools(); });
        bottom->addWidget(chip);
        column->addWidget(m_bottomRow);
    }
}

// Places a narrow rail of icon buttons beside a panel with the heading and the conversation list.
// It creates no host name or status label, and the host button exists just for a chat that is not
// local; render relies on both facts. Settings and more tools are present for local chats too,
// unlike in the desktop look.
void ChatDrawer::buildTouch() {
    const AppTheme& theme = appThemeOf(this);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    const bool local = ChatSource::isLocal(this);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, theme.sea->background);
    setPalette(palette);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* rail = new QWidget(this);
    rail->setObjectName(QStringLiteral("drawer-rail"));
    rail->setAccessibleName(l10n.chatLabel());
    rail->setFixedWidth(kRailWidth);
    rail->setAutoFillBackground(true);
    QPalette railPalette = rail->palette();
    railPalette.setColor(QPalette::Window, QColor(0xFF141A22));
    rail->setPalette(railPalette);
    auto* buttons = new QVBoxLayout(rail);
    buttons->setContentsMargins(10, 16, 10, 16);
    buttons->setSpacing(0);
    auto* newChat = new RailButton(AppIcon::add, l10n.newChat(), QStringLiteral("drawer-new-chat"), true, rail);
    connect(newChat, &QAbstractButton::clicked, this, [this] { act([this] { controller().select(std::nullopt); }); });
    buttons->addWidget(newChat);
    buttons->addSpacing(18);
    auto* prompts = new RailButton(AppIcon::chat, l10n.sharedPrompts(), QStringLiteral("drawer-prompts"), false, rail);
    m_promptBadge = prompts;
    connect(prompts, &QAbstractButton::clicked, this, [this] { act(m_actions.openPrompts); });
    buttons->addWidget(prompts);
    if (!local) {
        buttons->addSpacing(8);
        auto* host =
            new RailButton(AppIcon::computer, l10n.routeDetailsTitle(), QStringLiteral("drawer-host"), false, rail);
        m_hostButton = host;
        connect(host, &QAbstractButton::clicked, this, [this] {
            act([this] {
                // Read at the click, after the drawer has closed. If no route details are
                // provided, the click does nothing more than close.
                const auto& open = m_scope.read(deviceScreenLinksProvider).routeDetails;
                if (open) open(parentWidget());
            });
        });
        buttons->addWidget(host);
    }
    buttons->addStretch(1);
    auto* more = new RailButton(AppIcon::more, l10n.moreTools(), QStringLiteral("more-tools"), false, rail);
    // Gives this button a fill of its own, which the other rail buttons apart from the primary one
    // do not have.
    more->setColours(theme.sea->onAccent, theme.sea->accentGradient.from);
    connect(more, &QAbstractButton::clicked, this, [this] { openMoreTools(); });
    buttons->addWidget(more);
    buttons->addSpacing(8);
    auto* settings =
        new RailButton(AppIcon::settings, l10n.deviceSettingsTitle(), QStringLiteral("drawer-settings"), false, rail);
    connect(settings, &QAbstractButton::clicked, this, [this] { act([this] { openSettings(); }); });
    buttons->addWidget(settings);
    row->addWidget(rail);

    auto* backdrop = new SeaBackdrop(this);
    backdrop->setObjectName(QStringLiteral("drawer-panel"));
    backdrop->setAccessibleName(l10n.chatLabel());
    auto* panel = new QVBoxLayout(backdrop);
    panel->setContentsMargins(14, 18, 10, 10);
    panel->setSpacing(8);
    auto* heading = new QHBoxLayout;
    auto* title = new QLabel(l10n.chatLabel(), backdrop);
    title->setObjectName(QStringLiteral("drawer-heading"));
    applyTextStyle(title, theme, theme.text.titleLarge.withWeight(700), theme.sea->title);
    heading->addWidget(title);
    m_savedCount = new QLabel(backdrop);
    m_savedCount->setObjectName(QStringLiteral("drawer-count"));
    applyTextStyle(m_savedCount, theme, theme.text.bodySmall, theme.sea->muted);
    heading->addWidget(m_savedCount, 0, Qt::AlignBottom);
    heading->addStretch(1);
    panel->addLayout(heading);
    m_list = new ConversationList(m_scope, {.onOpen = m_actions.close, .sidebar = false}, backdrop);
    panel->addWidget(m_list, 1);
    row->addWidget(backdrop, 1);
}

// Runs once from the constructor and again on each changed signal. It alters existing widgets and
// creates none, so calling it repeatedly is cheap to reason about: the result depends on the
// current state alone.
void ChatDrawer::render() {
    DeviceController& chat = controller();
    // If the source now yields another controller, the old connection is dropped first, so the
    // drawer is not redrawn by a chat it no longer shows. The check also keeps repeated calls from
    // connecting twice.
    if (m_watched != &chat) {
        if (m_watched) disconnect(m_watched, nullptr, this, nullptr);
        m_watched = &chat;
        connect(&chat, &DeviceController::changed, this, &ChatDrawer::render);
    }
    const DeviceState& state = chat.state();
    const AppLocalizations& l10n = L10nContext::l10n(this);
    const AppTheme& theme = appThemeOf(this);
    const int shared = state.info ? state.info->sharedPrompts : 0;
    // Zero becomes an empty text, which hides the badge instead of showing a 0.
    const QString count = shared > 0 ? QString::number(shared) : QString();
    if (m_touch) {
        static_cast<RailButton*>(m_promptBadge)->setBadge(count);
        // Missing for a local chat, so it is tested before the cast.
        if (m_hostButton) {
            static_cast<RailButton*>(m_hostButton)
                ->setDot(state.status == LinkStatus::connected ? kOnlineDot : kOfflineDot);
        }
        // Temporary conversations are not counted as saved: five with two temporary show 3. At
        // zero the label is hidden altogether.
        const auto saved = std::count_if(state.conversations.begin(), state.conversations.end(),
                                         [](const Conversation& c) { return !c.temporary; });
        m_savedCount->setText(saved > 0 ? QString::number(saved) : QString());
        m_savedCount->setVisible(saved > 0);
        // Must return here, as the widgets used below are made by buildDesktop alone.
        return;
    }
    static_cast<DrawerRow*>(m_promptBadge)->setTrailing(count);
    // Covers two gaps with one default name: no host information yet, and information that carries
    // no name.
    const std::optional<QString> hostName = state.info ? state.info->hostName : std::nullopt;
    m_hostName->setText(hostName.value_or(l10n.hostDefaultName()));
    const QString status = hostCardStatus(l10n, state, ChatSource::isLocal(this), chat.latencyMs());
    m_status->setText(status);
    m_status->setAccessibleName(status);
    static_cast<Dot*>(m_statusDot)
        ->setColour(state.status == LinkStatus::connected ? theme.colors.success : theme.colors.muted);
}

void ChatDrawer::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // There is nothing to fit in the touch look or for a local chat, where no chip was built.
    if (!m_moreTools || !m_bottomRow) return;
    const QString label = L10nContext::l10n(this).deviceSettingsTitle();
    // 24 is the column's left and right margins, 14 the bottom row's right margin: a drawer of 304
    // leaves 266. This is also where the chip first gets its width; later calls with the same
    // answer return at once, so setting the width inside a resize does not repeat endlessly.
    static_cast<MoreToolsChip*>(m_moreTools)->setCompact(moreToolsCompact(this, label, width() - 24 - 14));
}

void ChatDrawer::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
}

// The action is copied before closing, since the reference may point into m_actions, whose owner
// may be on its way out. Several callers pass lambdas that still use the drawer after the close,
// so the close action must not delete it on the spot. Either function may be empty.
void ChatDrawer::act(const std::function<void()>& action) {
    // Closes first, then acts: the chat screen is what shows the result.
    std::function<void()> run = action;
    if (m_actions.close) m_actions.close();
    if (run) run();
}

// A local chat has no device of its own to set up, so it leads to the general settings. Called
// through act, it opens from the parent because the drawer itself is already closing.
void ChatDrawer::openSettings() {
    const DeviceScreenLinks& links = m_scope.read(deviceScreenLinksProvider);
    const auto& open = ChatSource::isLocal(this) ? links.generalSettings : links.deviceSettings;
    if (open) open(parentWidget());
}

void ChatDrawer::openMoreTools() {
    // Over the open drawer, which stays.
    const auto& open = m_scope.read(deviceScreenLinksProvider).moreTools;
    // The drawer is passed as the opener, unlike in openSettings, because it remains on screen.
    if (open) open(this);
}

// Builds the surroundings of the drawer and waits on the overlay route. The scope is held by
// reference across that wait and has to outlive it; the callback is taken by value so that it
// survives the caller's temporaries.
QCoro::Task<> showChatDrawer(QWidget* context, AppScope& scope, std::function<void()> openPrompts) {
    QPointer<QWidget> opener(context);
    const bool reduced = Motion::reduced(context);
    DialogBuilder builder = [&scope, opener, openPrompts, reduced](DialogRoute& route) -> QWidget* {
        QWidget* barrier = route.barrier();
        // Created before the panel joins the barrier, so the panel is stacked above the dimming.
        auto* dim = new Dim(barrier);
        auto* holder = new QWidget;
        holder->setObjectName(QStringLiteral("chat-drawer-holder"));
        holder->setAccessibleName(L10nContext::l10n(opener).chatLabel());
        // Under a copy of the chat's source, so that the drawer acts on the same controller.
        QWidget* top = ChatSource::keep(opener, holder);
        // Changing the parent hides a widget, which is why show() has to follow further down.
        top->setParent(barrier);
        auto* layout = new QVBoxLayout(holder);
        layout->setContentsMargins(0, 0, 0, 0);
        // The route may be gone by the time close is called, for example on a second click; the
        // guarded pointer turns that call into nothing.
        QPointer<DialogRoute> guard(&route);
        // The constructor reads the look, the texts and the controller from its place in the tree,
        // so the holder has to hang under the kept source and the barrier before this point.
        auto* drawer = new ChatDrawer(scope,
                                      {.openPrompts = openPrompts,
                                       .close =
                                           [guard] {
                                               if (guard) guard->pop();
                                           }},
                                      holder);
        layout->addWidget(drawer);
        // 0 lets FollowHeight work out the touch width from the overlay.
        const int width = drawer->touchLook() ? 0 : kDesktopWidth;
        // Has to come before the slide, whose start point is read from the panel's width: a
        // desktop panel starts at -304. The barrier owns the object, so nothing here keeps a
        // pointer to it.
        new FollowHeight(barrier, dim, top, width);
        top->show();
        // With reduced motion the panel simply stands at x 0 from the start.
        if (!reduced) {
            // A child of the panel it moves, so an early close ends the animation along with the
            // panel; otherwise it deletes itself when it is done.
            auto* slide = new QPropertyAnimation(top, "pos", top);
            slide->setDuration(220);
            slide->setEasingCurve(Motion::easeOutCubic());
            slide->setStartValue(QPoint(-top->width(), 0));
            slide->setEndValue(QPoint(0, 0));
            slide->start(QAbstractAnimation::DeleteWhenStopped);
        }
        return top;
    };
    // Free placement leaves the position to FollowHeight and the slide.
    co_await showOverlayRoute(context, std::move(builder), true, OverlayPlacement::free);
}

}  // namespace vorblen
