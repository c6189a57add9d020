/*
 * Turns the device state into a chat title with a status dot, or a spinner during a model switch,
 * and builds the sheet for choosing a model. HostTitle::setInputs derives a look through
 * hostTitleLook and touches the widgets only when the look or the presence of a menu changes.
 * Mouse, key and focus painting for the row run through eventFilter, which acts as a button only
 * while a menu callback is set. The sheet is filled from ModelMenuLists and answers with a
 * position in those same lists.
 */
#include "app/features/device/host_title.h"

#include <QAccessible>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/features/device/chat_touch.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_icons.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"
#include "app/ui/motion.h"
#include "app/ui/sheets.h"
#include "app/ui/spinner.h"

namespace vorblen {

namespace {

constexpr int kDotSize = 8;
constexpr std::chrono::milliseconds kDotFade{320};

// Reads the colour through the pointer at each paint, so the owner changes its own variable and
// then calls update(). That variable must stay alive for as long as the dot can paint.
class StatusDot : public QWidget {
public:
    StatusDot(const QColor* colour, QWidget* parent) : QWidget(parent), m_colour(colour) {
        setFixedSize(kDotSize, kDotSize);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(*m_colour);
        painter.drawEllipse(QRectF(rect()));
    }

private:
    const QColor* m_colour;
};

QString joined(const QStringList& parts) {
    return parts.join(QStringLiteral(" · "));
}

}  // namespace

// The first match wins. A switch in progress hides even an offline state; a connected host shows
// the image model while drawing, else the running text model, else the app title in the muted
// colour. Drawing with no image model loaded falls through to the text model.
HostTitleLook hostTitleLook(const AppLocalizations& l10n, const AppTheme& theme, const DeviceState& state,
                            bool drawingShown, const std::optional<QString>& switchingTo) {
    const QColor green = theme.colors.success;
    const QColor muted = theme.outline;
    if (switchingTo) return {l10n.switchingModel(*switchingTo), theme.colors.warning, true};
    if (state.status == LinkStatus::connected) {
        if (drawingShown && state.info && state.info->image) return {state.info->image->model, green};
        if (state.info && state.info->running) return {state.info->model.value_or(l10n.appTitle()), green};
        return {l10n.appTitle(), muted};
    }
    if (state.status == LinkStatus::connecting) return {l10n.statusConnecting(), muted};
    return {l10n.offline(), muted};
}

HostTitle::HostTitle(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("host-title"));
    const AppTheme& theme = appThemeOf(parent);
    m_touch = theme.sea.has_value();
    // The row, and in the touch look the mini route under it.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    m_row = new QWidget(this);
    // The row is a plain QWidget with no click, key or focus handling of its own; eventFilter
    // supplies all three.
    m_row->installEventFilter(this);
    auto* row = new QHBoxLayout(m_row);
    row->setContentsMargins(6, 4, 6, 4);
    row->setSpacing(8);
    m_dotView = new StatusDot(&m_dot, m_row);
    row->addWidget(m_dotView, 0, Qt::AlignVCenter);
    m_spinner = new Spinner(m_row, 14);
    m_spinner->hide();
    row->addWidget(m_spinner, 0, Qt::AlignVCenter);
    m_label = new QLabel(m_row);
    m_label->setObjectName(QStringLiteral("chat-title"));
    m_label->setTextFormat(Qt::PlainText);
    m_label->setFont(theme.fontFor(theme.text.titleMedium));
    // An unwrapped QLabel otherwise asks for its whole text as minimum width, so a long model name
    // would keep the row from shrinking.
    m_label->setMinimumWidth(40);
    row->addWidget(m_label, 1);
    m_chevron = new QLabel(m_row);
    m_chevron->setPixmap(appIcon(AppIcon::chevronDown, theme.onSurfaceVariant, 18, devicePixelRatioF()));
    m_chevron->hide();
    row->addWidget(m_chevron, 0, Qt::AlignVCenter);
    // The touch look's tap target shrinks a little while pressed.
    QWidget* rowBox = m_touch ? static_cast<QWidget*>(new PressScale(m_row, this, true, 0.97)) : m_row;
    outer->addWidget(rowBox, 1, m_touch ? Qt::AlignHCenter : Qt::Alignment());

    m_fade = new QVariantAnimation(this);
    m_fade->setDuration(int(kDotFade.count()));
    // Each step of the fade writes m_dot, the variable the dot paints from.
    connect(m_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_dot = value.value<QColor>();
        m_dotView->update();
    });
}

void HostTitle::setInputs(const DeviceState& state, bool drawingShown, const std::optional<QString>& switchingTo,
                          std::function<void()> openMenu) {
    const HostTitleLook look =
        hostTitleLook(L10nContext::l10n(this), appThemeOf(this), state, drawingShown, switchingTo);
    const bool button = bool(openMenu);
    // Stored before the early return below, so a new callback takes effect even when nothing
    // visible changes.
    m_openMenu = std::move(openMenu);
    // isHidden() reads the chevron's own flag; isVisible() would also be false while a parent is
    // hidden, and then an unchanged button would look changed.
    if (m_hasLook && look.text == m_look.text && look.colour == m_look.colour && look.switching == m_look.switching &&
        button == !m_chevron->isHidden())
        return;
    const bool first = !m_hasLook;
    m_hasLook = true;
    m_look = look;
    m_label->setText(look.text);
    m_label->setToolTip(look.text);
    m_spinner->setVisible(look.switching);
    // The spinner takes the dot's place during a switch. The touch look shows no dot at all, but
    // still gets the spinner.
    m_dotView->setVisible(!look.switching && !m_touch);
    setDot(look.colour);
    if (first) m_dot = look.colour;
    m_chevron->setVisible(button);
    // With the menu the whole row is one button; without it, plain text.
    m_row->setObjectName(button ? QStringLiteral("model-menu") : QStringLiteral("host-title-text"));
    setAccessibleRole(m_row, button ? QAccessible::Button : QAccessible::StaticText);
    // The role is read when the interface is made: the old one goes.
    if (QAccessibleInterface* face = QAccessible::queryAccessibleInterface(m_row))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(face));
    // As a button the row is named after the menu it opens; the model name stays readable as the
    // accessible name of the outer widget.
    m_row->setAccessibleName(button ? L10nContext::l10n(this).modelMenuTitle() : look.text);
    setAccessibleName(look.text);
    m_row->setFocusPolicy(button ? Qt::StrongFocus : Qt::NoFocus);
    m_row->setCursor(button ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

// Stopping the running fade keeps it from overwriting the new colour. A new fade starts from
// m_dot, which may be a colour halfway through the last one, so there is no jump. With reduced
// motion, or while not visible, the colour is set at once.
void HostTitle::setDot(const QColor& colour) {
    m_fade->stop();
    if (Motion::reduced(this) || !m_hasLook || m_dot == colour || !isVisible()) {
        m_dot = colour;
        m_dotView->update();
        return;
    }
    m_fade->setStartValue(m_dot);
    m_fade->setEndValue(colour);
    m_fade->start();
}

bool HostTitle::dotShown() const {
    // Asks relative to the row, so the answer does not depend on whether the window itself is
    // shown.
    return m_dotView->isVisibleTo(m_row);
}

// No route removes the mini route button; a route creates it once and then only renders it again.
void HostTitle::setRoute(const std::optional<RouteSnapshot>& route, std::function<void()> openDetails) {
    m_openDetails = std::move(openDetails);
    if (!route) {
        delete m_miniRoute;
        m_miniRoute = nullptr;
        return;
    }
    if (!m_miniRoute) {
        m_miniRoute = new MiniRouteButton(
            [this] {
                // Looks up m_openDetails at the press, so the callback of the latest setRoute runs
                // although the button was made earlier.
                if (m_openDetails) m_openDetails();
            },
            this);
        static_cast<QVBoxLayout*>(layout())->addWidget(m_miniRoute, 0, Qt::AlignHCenter);
    }
    m_miniRoute->render(*route);
}

bool HostTitle::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_row && m_openMenu) {
        if (event->type() == QEvent::MouseButtonRelease) {
            // The menu opens on release, and only inside the row, so dragging off before letting
            // go cancels the press. The release is consumed either way.
            if (m_row->rect().contains(static_cast<QMouseEvent*>(event)->position().toPoint())) m_openMenu();
            return true;
        }
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) {
                m_openMenu();
                return true;
            }
        }
    }
    // Runs in place of the row's own paint event, which draws nothing for a plain QWidget; the
    // label and the other children paint afterwards, over the ring.
    if (watched == m_row && event->type() == QEvent::Paint && m_row->hasFocus()) {
        // The focus ring of the one button.
        QPainter painter(m_row);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(appThemeOf(this).focus, 2));
        // A 2 pixel pen is centred on its path, so the inset of 1 keeps the whole stroke inside
        // the row.
        painter.drawRoundedRect(QRectF(m_row->rect()).adjusted(1, 1, -1, -1), 8, 8);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// A host that can switch offers its full lists; otherwise the lists hold just what is loaded now,
// at most one text and one image model.
ModelMenuLists modelMenuLists(const HostInfo& info, bool drawing) {
    ModelMenuLists lists;
    lists.drawing = drawing;
    if (info.canSwitch) {
        lists.text = info.textModels;
        lists.image = info.imageModels;
    } else {
        if (info.running && info.model) {
            lists.text.push_back({info.modelId.value_or(QString()), *info.model, info.vision});
        }
        if (info.image) lists.image.push_back({info.image->id.value_or(QString()), info.image->model, false});
    }
    if (info.running) lists.currentText = info.modelId;
    if (info.image) lists.currentImage = info.image->id;
    // Locked means the host counts more models than the menu can offer: one running text model out
    // of a modelCount of 3 gives 1 < 3 and is locked, while out of 1 it is not.
    lists.locked = !info.canSwitch && int(lists.text.size() + lists.image.size()) < info.modelCount;
    return lists;
}

// Taking the lists by value keeps them in the coroutine's frame across the co_await, so the
// builder's reference and the answer's index refer to the same data. The result is nullopt when
// the sheet closes without a choice.
QCoro::Task<std::optional<ModelChoice>> showModelSheet(QWidget* context, ModelMenuLists lists) {
    // Built before the co_await: GCC 12 frees a lambda written inside one twice.
    auto sheet = showSeaSheet(context, [&lists](DialogRoute& route) {
        QWidget* parent = route.barrier();
        const AppLocalizations& l10n = L10nContext::l10n(parent);
        const AppTheme& theme = appThemeOf(parent);
        std::vector<QWidget*> children;
        auto rows = [&](const std::vector<HostModelOption>& options, bool image) {
            const std::optional<QString>& current = image ? lists.currentImage : lists.currentText;
            // A text and an image model can be in use together, but the radio mark goes only to
            // the kind the chat is working with. While drawing, the running text model keeps its
            // "in use" subtitle and stays unselected.
            const bool activeKind = image == lists.drawing;
            std::vector<QWidget*> out;
            int index = 0;
            for (const HostModelOption& option : options) {
                const bool inUse = current && *current == option.id;
                QStringList second;
                if (inUse) second << l10n.modelInUse();
                if (!image && option.vision) second << l10n.modelVision();
                SheetOptionSpec spec;
                spec.icon = image ? AppIcon::edit : AppIcon::chat;
                spec.label = option.name;
                if (!second.isEmpty()) spec.subtitle = joined(second);
                spec.mark = SheetMark::radio;
                spec.selected = inUse && activeKind;
                spec.key = QStringLiteral("model-option-") + option.id;
                // The answer is the kind and the zero-based position, so the third image model
                // gives {true, 2}.
                const QVariant value = QVariantList{image, index};
                spec.onTap = [&route, value] { route.pop(value); };
                out.push_back(new SheetOption(std::move(spec), parent));
                ++index;
            }
            return out;
        };
        children.push_back(new SheetLabel(l10n.modelMenuChat(), true, parent));
        // A muted line of the sheet, wrapped.
        const auto line = [&](const QString& text, const QString& key, const TextStyle& style, QMargins margins) {
            auto* label = new QLabel(text, parent);
            label->setWordWrap(true);
            label->setObjectName(key);
            label->setContentsMargins(margins);
            applyTextStyle(label, theme, style, theme.colors.muted);
            children.push_back(label);
        };
        // The chat section stays even when empty and says that nothing is running; the image
        // section appears only when it has rows.
        if (lists.text.empty()) {
            line(l10n.problemNotRunning(), QStringLiteral("model-none-running"), theme.text.bodyMedium, {8, 0, 8, 4});
        } else {
            children.push_back(new SheetCard(rows(lists.text, false), parent));
        }
        if (!lists.image.empty()) {
            children.push_back(new SheetLabel(l10n.imageSection(), false, parent));
            children.push_back(new SheetCard(rows(lists.image, true), parent));
        }
        if (lists.locked) {
            line(l10n.modelMenuLocked(), QStringLiteral("model-locked"), theme.text.bodySmall, {8, 14, 8, 0});
        }
        return new SheetFrame(l10n.modelMenuTitle(), QString(), std::move(children), parent);
    });
    const std::optional<QVariant> answer = co_await std::move(sheet);
    if (!answer) co_return std::nullopt;
    const QVariantList picked = answer->toList();
    if (picked.size() != 2) co_return std::nullopt;
    const bool image = picked.at(0).toBool();
    // A negative number becomes a huge size_t here, so the single range check below rejects it
    // too.
    const auto index = size_t(picked.at(1).toInt());
    const std::vector<HostModelOption>& options = image ? lists.image : lists.text;
    if (index >= options.size()) co_return std::nullopt;
    co_return ModelChoice{options[index], image};
}

}  // namespace vorblen
