/*
 * Shows a page in a layer over a host widget and hands its result to the awaiting coroutine; the
 * confirmation and the text prompt are built on this. showOverlayRoute puts a barrier over the
 * host, gives it a route as its child, lets the builder make the page, then opens the barrier and
 * waits for the outcome. Buttons, Escape or a press beside the page end in the route's pop or
 * dismiss, and the first of these closes the barrier, returns the focus and completes the outcome.
 * The barrier handles placement, animation, backdrop and Tab order, while AppDialog lays out the
 * card and reports changes of its height.
 */
#include "app/ui/app_dialog.h"

#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <chrono>
#include <cmath>
#include <functional>

#include "app/core/async/detach.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/flow_layout.h"
#include "app/ui/kit_paint.h"
#include "app/ui/motion.h"

namespace vorblen {

namespace {

using namespace std::chrono_literals;

// Names of dynamic properties. The first marks the widget that overlays should cover; the second
// marks a page as a card, which makes the barrier draw a shadow under it.
constexpr char kOverlayHostProperty[] = "vorblenOverlayHost";
constexpr char kCardProperty[] = "vorblenDialogCard";
// Kept free on each side of a centred page: a host 400 wide leaves at most 352 for it.
constexpr int kPageMargin = 24;
// In logical pixels of the full-size window; grabBackdrop converts it for the reduced picture.
constexpr double kBlurSigma = 6;
constexpr auto kTransition = 220ms;
constexpr auto kCloseTransition = 150ms;
// The blur runs on a quarter-size copy, drawn back smoothly scaled: the same look at a sixteenth
// of the work (a half-size copy stalled a 1920 x 1080 window's loop for a second in a debug build).
constexpr int kBlurScale = 4;

// Falls back to the English texts when the widget has no localizations, so callers need no null
// check.
const AppLocalizations& textsFor(const QWidget* context) {
    const AppLocalizations* found = AppLocalizations::of(context);
    return found ? *found : lookupAppLocalizations(AppLocale(QStringLiteral("en")));
}

// Fast at first, slow at the end: t = 0.5 already gives 1 - 0.125 = 0.875. It maps 0 to 0 and 1 to
// 1, so an animation still ends at its exact values.
double easeOutCubic(double t) {
    const double u = 1 - t;
    return 1 - u * u * u;
}

// Decides its vertical bar from the content's height at the full width. Left to QScrollArea, a
// bar shown once while the dialog grows stays: the narrower viewport makes wrapped text taller.
class DialogScrollArea : public QScrollArea {
public:
    using QScrollArea::QScrollArea;

protected:
    // The policy is set before the base class lays out the viewport, so this same resize already
    // uses it. The width is that of the whole area, so a bar that is showing now does not affect
    // the decision.
    void resizeEvent(QResizeEvent* event) override {
        QWidget* content = widget();
        const bool fits = !content || content->heightForWidth(width()) <= height();
        setVerticalScrollBarPolicy(fits ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
        QScrollArea::resizeEvent(event);
    }
};

// A filled button in the scheme's error colour with onError text: the style draws the other kinds.
class DestructiveButton : public QPushButton {
public:
    DestructiveButton(const QString& label, QWidget* parent) : QPushButton(label, parent) {
        setProperty(kButtonKindProperty, QStringLiteral("filled"));
    }

protected:
    // Replaces the style's painting completely, so the disabled, pressed, hovered and focused
    // looks all have to be drawn here.
    void paintEvent(QPaintEvent*) override {
        const AppTheme& theme = appThemeOf(this);
        const ButtonStyle& style = theme.components.filledButton;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The margin leaves room for the focus ring, which is drawn around the body and reaches 2
        // pixels beyond it.
        const QRectF body = QRectF(rect()).adjusted(AppStyle::kButtonMargin, AppStyle::kButtonMargin,
                                                    -AppStyle::kButtonMargin, -AppStyle::kButtonMargin);
        QPainterPath shape;
        shape.addRoundedRect(body, style.radius, style.radius);
        const bool enabled = isEnabled();
        painter.fillPath(shape, enabled ? theme.scheme.error : withOpacity(theme.scheme.onSurface, 0.12));
        // The focus tint is left out while the button is pressed, so the two do not add up.
        const QColor overlay = overlayColor(theme.scheme.onError, {isDown(), underMouse(), hasFocus() && !isDown()});
        if (overlay.alpha() > 0) painter.fillPath(shape, overlay);
        if (hasFocus()) {
            painter.setPen(QPen(withOpacity(theme.colors.accent, 0.9), 2));
            painter.drawRoundedRect(body.adjusted(-1, -1, 1, 1), style.radius + 1, style.radius + 1);
        }
        painter.setFont(theme.fontFor(style.label));
        painter.setPen(enabled ? theme.scheme.onError : withOpacity(theme.scheme.onSurface, 0.38));
        // With the mnemonic flag an "&" in the label underlines the next character, as on other
        // push buttons, instead of being drawn.
        painter.drawText(body, Qt::AlignCenter | Qt::TextShowMnemonic, this->text());
    }
};

// The dimmed, blurred layer over the host that holds the page; follows the host's size and keeps
// focus inside itself.
class DialogBarrier : public QWidget {
public:
    // Still hidden while it is built, so the first backdrop shows the host without this layer.
    // Reduced motion is read once here and holds for both opening and closing. The event filter on
    // the host is what makes the layer follow its size.
    DialogBarrier(QWidget* host, bool dismissible, OverlayPlacement placement)
        : QWidget(host), m_dismissible(dismissible), m_placement(placement) {
        setObjectName(QStringLiteral("dialog-barrier"));
        // Focus lands here only when the page has nothing to focus; Tab never stops on it.
        setFocusPolicy(Qt::NoFocus);
        setAccessibleRole(this, QAccessible::Pane);
        setGeometry(host->rect());
        setAccessibleName(textsFor(host).toolkitText(ToolkitLabel::dismiss));
        host->installEventFilter(this);
        m_reduced = Motion::reduced(host);
        if (m_placement == OverlayPlacement::centred) grabBackdrop();
    }

    // Set after construction because the route needs the barrier as its parent and so can only be
    // created second.
    void setRoute(DialogRoute* route) { m_route = route; }

    // Takes the page over as a child and places it before showing it, so it does not appear at a
    // wrong position first.
    void setPage(QWidget* page) {
        m_page = page;
        page->setParent(this);
        placePage();
        page->show();
    }

    // Opens at once under reduced motion; otherwise the backdrop blurs in while the page fades
    // and grows from 0.96 (drawn from a picture of it until the end).
    void open() {
        if (m_reduced || m_placement == OverlayPlacement::free) {
            m_t = 1;
            return;
        }
        if (m_placement == OverlayPlacement::bottom) {
            slide(0, 1, kTransition, [] {});
            return;
        }
        m_t = 0;
        if (m_page) {
            // The picture has to be taken before the page is hidden. From then on paintEvent draws
            // the picture, which it can scale and fade as a whole.
            m_pagePicture = m_page->grab();
            m_page->setVisible(false);
        }
        auto* animation = new QVariantAnimation(this);
        m_animation = animation;
        animation->setDuration(static_cast<int>(kTransition.count()));
        animation->setStartValue(0.0);
        animation->setEndValue(1.0);
        connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            m_t = easeOutCubic(value.toDouble());
            update();
        });
        connect(animation, &QVariantAnimation::finished, this, [this, animation] {
            m_t = 1;
            // From here the real page draws itself again; a picture left in place would be painted
            // beneath it.
            m_pagePicture = {};
            if (m_page) {
                m_page->setVisible(true);
                // While the page was hidden nothing in it counted as focusable, so the earlier
                // focusFirst left the focus on the barrier. It is asked again now that the page is
                // back.
                focusFirst();
            }
            animation->deleteLater();
            update();
        });
        animation->start();
    }

    // Takes no more input, then fades the backdrop and the page out (shrinking back to 0.96) and
    // deletes itself. Under reduced motion, or when not centred, hidden at once and deleted on the
    // next turn. An opening still running stops where it is.
    void close() {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // Deleting the running animation keeps its finished handler from setting m_t to 1 and
        // showing the page again in the middle of the close.
        delete m_animation.data();
        if (m_reduced || m_placement == OverlayPlacement::free || !isVisible()) {
            hide();
            deleteSoon();
            return;
        }
        if (m_placement == OverlayPlacement::bottom) {
            if (m_page) m_page->setAttribute(Qt::WA_TransparentForMouseEvents);
            slide(m_t, 0, kCloseTransition, [this] {
                hide();
                deleteSoon();
            });
            return;
        }
        // When closed during the opening, the page is already hidden and m_pagePicture still holds
        // its picture, so that one is used for the fade-out.
        if (m_page && m_page->isVisible()) {
            m_pagePicture = m_page->grab();
            m_page->setVisible(false);
        }
        auto* animation = new QVariantAnimation(this);
        m_animation = animation;
        animation->setDuration(static_cast<int>(kCloseTransition.count()));
        // Starts from the progress reached, not from 1: an opening stopped at 0.4 fades from 0.4
        // to 0 without a jump.
        animation->setStartValue(m_t);
        animation->setEndValue(0.0);
        connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            // Used as it comes, without easing: easeOutCubic would turn a start of 0.4 into 0.784
            // and make the layer flash brighter.
            m_t = value.toDouble();
            update();
        });
        connect(animation, &QVariantAnimation::finished, this, [this] {
            hide();
            deleteSoon();
        });
        animation->start();
    }

    // A bottom sheet rises from (or sinks below) the lower edge while the barrier darkens (or
    // clears).
    void slide(double from, double to, std::chrono::milliseconds duration, std::function<void()> done) {
        // Applied before the animation starts, so a rising sheet is already below the edge when it
        // is first drawn.
        m_t = from;
        placePage();
        auto* animation = new QVariantAnimation(this);
        m_animation = animation;
        animation->setDuration(static_cast<int>(duration.count()));
        animation->setStartValue(from);
        animation->setEndValue(to);
        connect(animation, &QVariantAnimation::valueChanged, this, [this, from, to](const QVariant& value) {
            const double t = value.toDouble();
            // Only the rise is eased. A sinking sheet may start part of the way, and easing that
            // value would make it jump up first.
            m_t = to > from ? easeOutCubic(t) : t;
            placePage();
            update();
        });
        connect(animation, &QVariantAnimation::finished, this, [this, animation, to, done = std::move(done)] {
            m_t = to;
            placePage();
            update();
            animation->deleteLater();
            // Runs last, when the end position is in place; on closing it hides the layer and
            // queues its deletion.
            done();
        });
        animation->start();
    }

    // Deleted on the next turn: the close may come from inside one of its handlers. (Not
    // deleteLater: that waits for the loop the close came from to return, which a close made from
    // a nested loop's caller never sees.)
    void deleteSoon() {
        // Posted to the application object, which outlives the layer. If the host has deleted the
        // layer by then, the QPointer is null and the delete does nothing.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [layer = QPointer<QWidget>(this)] { delete layer.data(); },
            Qt::QueuedConnection);
    }

    // Tries the page's focus proxy, then the first widget in visual order, then the barrier
    // itself. Some widget of the layer must hold the focus, or Escape and Tab would go to the host
    // beneath.
    void focusFirst() {
        if (!m_page) {
            setFocus();
            return;
        }
        // The prompt's field asks for focus by being the page's focus proxy.
        if (QWidget* proxy = m_page->focusProxy(); proxy && proxy->isVisibleTo(this)) {
            proxy->setFocus(Qt::OtherFocusReason);
            return;
        }
        const QList<QWidget*> chain = focusables();
        if (chain.isEmpty()) {
            setFocus();
        } else {
            chain.first()->setFocus(Qt::TabFocusReason);
        }
    }

protected:
    // Sees the host's resize before the host itself does. The layer takes the new size at once,
    // but the new backdrop waits for the next turn, when the host has handled the event. Returning
    // false lets the host go on with it.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parentWidget() && event->type() == QEvent::Resize) {
            setGeometry(parentWidget()->rect());
            QTimer::singleShot(0, this, [this] {
                if (m_placement == OverlayPlacement::centred) grabBackdrop();
                update();
            });
        }
        return false;
    }

    void resizeEvent(QResizeEvent*) override { placePage(); }

    // A page whose content changes (shown, hidden, longer texts) asks for a new size this way:
    // it stays centred at its new height.
    bool event(QEvent* event) override {
        if (event->type() == QEvent::LayoutRequest) placePage();
        return QWidget::event(event);
    }

    // Keeps Tab inside the page by wrapping around. With 3 widgets, forward from index 2 gives (2
    // + 1) % 3 = 0 and back from index 0 gives (0 + 2) % 3 = 2. If the focus is on none of them,
    // it enters at the first or the last.
    bool focusNextPrevChild(bool next) override {
        const QList<QWidget*> chain = focusables();
        // True tells Qt that the key is dealt with; false would let the search go on in the host.
        if (chain.isEmpty()) return true;
        const int at = static_cast<int>(chain.indexOf(QApplication::focusWidget()));
        const int count = static_cast<int>(chain.size());
        const int to = at < 0 ? (next ? 0 : count - 1) : (at + (next ? 1 : count - 1)) % count;
        chain[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
    }

    void paintEvent(QPaintEvent*) override {
        // The layer is a child of the host, so grabbing the host paints it too. Staying blank
        // meanwhile keeps the old backdrop and its dimming out of the new picture.
        if (m_grabbing || m_placement == OverlayPlacement::free) return;
        const AppTheme& theme = appThemeOf(this);
        QPainter painter(this);
        if (!m_backdrop.isNull()) {
            // The host stays sharp underneath, so raising the opacity of the blurred copy looks
            // like the blur growing.
            painter.setOpacity(m_t);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(QRectF(rect()), m_backdrop);
            painter.setOpacity(1);
        }
        painter.fillRect(rect(), withOpacity(theme.barrier, theme.barrier.alphaF() * m_t));
        if (!m_page) return;
        const QRectF card = m_page->geometry();
        // Runs from 0.96 to 1: halfway, at 0.5, the page is drawn at 0.98 of its size.
        const double scale = 0.96 + 0.04 * m_t;
        painter.save();
        painter.setOpacity(m_t);
        // Moving the centre to the origin before scaling, and back afterwards, makes the page grow
        // around its middle instead of its top left corner.
        painter.translate(card.center());
        painter.scale(scale, scale);
        painter.translate(-card.center());
        // The shadow lies outside the card's own rectangle, where the card cannot paint, so the
        // barrier draws it.
        if (m_page->property(kCardProperty).toBool()) {
            const bool dark = theme.brightness == Brightness::dark;
            paintShadow(painter, card, 20, withOpacity(Qt::black, dark ? 0.5 : 0.14), QPointF(0, 12), 32);
        }
        // There is only a picture during a centred opening or closing; otherwise the page paints
        // itself as a child widget.
        if (!m_pagePicture.isNull()) painter.drawPixmap(card.topLeft(), m_pagePicture);
        painter.restore();
    }

    // Accepted in each case, so no press reaches the host. Presses that the page's own widgets
    // ignore arrive here as well, which is why the position is tested against the page before
    // dismissing.
    void mousePressEvent(QMouseEvent* event) override {
        event->accept();
        if (m_dismissible && m_route && (!m_page || !m_page->geometry().contains(event->position().toPoint()))) {
            m_route->dismiss();
        }
    }

    // Escape stops here even when the dialog may not be dismissed, so it cannot trigger something
    // in the host. Other keys take the usual way.
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape) {
            if (m_dismissible && m_route) m_route->dismiss();
            return;
        }
        QWidget::keyPressEvent(event);
    }

private:
    // Lists what Tab can reach in the page, leaving out disabled and hidden widgets. Visibility is
    // asked relative to the barrier, so the list is also right before the barrier itself is shown,
    // and it is empty while the page is hidden for its animation.
    QList<QWidget*> focusables() const {
        QList<QWidget*> chain;
        if (!m_page) return chain;
        if ((m_page->focusPolicy() & Qt::TabFocus) && m_page->isVisibleTo(this)) chain.append(m_page);
        for (QWidget* widget : m_page->findChildren<QWidget*>()) {
            if ((widget->focusPolicy() & Qt::TabFocus) && widget->isEnabled() && widget->isVisibleTo(this)) {
                chain.append(widget);
            }
        }
        // Visual order: top to bottom, then left to right.
        std::stable_sort(chain.begin(), chain.end(), [this](QWidget* a, QWidget* b) {
            // The widgets have different parents, so their positions are only comparable once
            // mapped to the barrier. Those at the same point keep the order in which they were
            // found.
            const QPoint pa = a->mapTo(this, QPoint(0, 0));
            const QPoint pb = b->mapTo(this, QPoint(0, 0));
            return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
        });
        return chain;
    }

    // What lies under the dialog, blurred once at full strength; the opening fades it in.
    void grabBackdrop() {
        QWidget* host = parentWidget();
        // An empty host gives nothing to grab; the backdrop then stays as it was, and paintEvent
        // copes with a null one.
        if (!host || host->width() <= 0 || host->height() <= 0) return;
        m_grabbing = true;
        const QPixmap grab = host->grab();
        m_grabbing = false;
        // The grab is measured in device pixels: 1920 x 1080 at ratio 1 becomes 480 x 270, and at
        // ratio 2 a grab of 3840 x 2160 becomes 960 x 540.
        QImage small = grab.toImage().scaled(grab.size() / kBlurScale, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        // The sigma shrinks with the picture: 6 * 1 / 4 = 1.5 at ratio 1 and 3 at ratio 2, which
        // looks equally soft once drawn back at full size.
        gaussianBlur(small, kBlurSigma * grab.devicePixelRatio() / kBlurScale);
        m_backdrop = small;
    }

    // Sets the page's geometry from the barrier's size and the page's wanted height. It runs on
    // resizes, on layout requests and on each step of a slide, so it must give the same result
    // when nothing has changed. Free pages place themselves.
    void placePage() {
        if (!m_page || m_placement == OverlayPlacement::free) return;
        if (m_placement == OverlayPlacement::bottom) {
            const int pageWidth = qMin(m_page->maximumWidth(), width());
            int pageHeight =
                m_page->hasHeightForWidth() ? m_page->heightForWidth(pageWidth) : m_page->sizeHint().height();
            // A sheet covers at most four fifths of the host, so part of the barrier stays in view
            // above it.
            pageHeight = qMin(pageHeight, static_cast<int>(height() * 0.8));
            // The part still under the lower edge: a sheet 300 high at m_t = 0.25 lies 225 below
            // its final place, and at 1 it lies 0 below.
            const int below = static_cast<int>(std::lround((1 - m_t) * pageHeight));
            m_page->setGeometry((width() - pageWidth) / 2, height() - pageHeight + below, pageWidth, pageHeight);
            return;
        }
        const int available = qMax(0, width() - 2 * kPageMargin);
        const int pageWidth = qMin(m_page->maximumWidth(), available);
        int pageHeight = m_page->hasHeightForWidth() ? m_page->heightForWidth(pageWidth) : m_page->sizeHint().height();
        pageHeight = qMin(pageHeight, qMax(0, height() - 2 * kPageMargin));
        const QRect placed((width() - pageWidth) / 2, (height() - pageHeight) / 2, pageWidth, pageHeight);
        // Compared before the new geometry is set, as afterwards the two would always be equal.
        const bool moved = m_page->geometry() != placed;
        m_page->setGeometry(placed);
        // The backdrop holds the card as it was; a card that shrank would show it around itself.
        if (moved && !m_backdrop.isNull() && !m_regrab) {
            // Several moves within one turn lead to a single new grab, since grabbing and blurring
            // the host is costly.
            m_regrab = true;
            QTimer::singleShot(0, this, [this] {
                m_regrab = false;
                grabBackdrop();
                update();
            });
        }
    }

    // Governs Escape and presses beside the page only; a button may still call dismiss on the
    // route.
    bool m_dismissible;
    OverlayPlacement m_placement;
    bool m_reduced = true;
    bool m_grabbing = false;
    bool m_regrab = false;
    // Becomes null by itself when the animation is deleted, so close can delete it without asking
    // whether one runs.
    QPointer<QVariantAnimation> m_animation;
    // Progress from 0 (closed) to 1 (open). The backdrop, the dimming, the page's scale and the
    // sheet's position are all derived from it.
    double m_t = 1;
    // Only filled for centred pages; a bottom sheet has none and gets the dimming alone.
    QImage m_backdrop;
    QPixmap m_pagePicture;
    QPointer<DialogRoute> m_route;
    QPointer<QWidget> m_page;
};

// The field of askText with its helper or error line under it.
class TextPrompt : public QObject {
public:
    // Builds the field and its note under the given parent. askText later moves the content into
    // the dialog and makes this object a child of that dialog, so it lives as long as its widgets
    // do.
    TextPrompt(DialogRoute& route, AskTextSpec spec, QWidget* parent)
        : QObject(parent), m_route(&route), m_spec(std::move(spec)) {
        const AppTheme& theme = appThemeOf(parent);
        m_content = new QWidget(parent);
        auto* layout = new QVBoxLayout(m_content);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        const QString fieldKey =
            (m_spec.key.isEmpty() ? QStringLiteral("prompt") : m_spec.key) + QStringLiteral("-field");
        if (m_spec.maxLines > 1) {
            auto* edit = new QPlainTextEdit(m_content);
            edit->setPlainText(m_spec.initial);
            edit->selectAll();
            edit->setPlaceholderText(m_spec.hint);
            // Without this Tab would type a tab character and keyboard users could not leave the
            // field.
            edit->setTabChangesFocus(true);
            const int line = QFontMetrics(edit->font()).lineSpacing();
            // Shows three lines at most and scrolls beyond that: with maxLines 5 and a line of 20
            // pixels the height is 3 * 20 + 28 = 88.
            edit->setFixedHeight(line * std::min(m_spec.maxLines, 3) + 28);
            connect(edit, &QPlainTextEdit::textChanged, this, [this, edit] {
                QString text = edit->toPlainText();
                // QPlainTextEdit has no length limit of its own, so a text that is too long is cut
                // after the change. Signals are blocked because setPlainText would call this
                // handler again, and the cursor is moved since it would otherwise jump to the
                // start.
                if (m_spec.maxLength && text.size() > *m_spec.maxLength) {
                    text.truncate(*m_spec.maxLength);
                    const QSignalBlocker quiet(edit);
                    edit->setPlainText(text);
                    edit->moveCursor(QTextCursor::End);
                }
                changed(text);
            });
            m_field = edit;
        } else {
            auto* edit = new QLineEdit(m_spec.initial, m_content);
            edit->selectAll();
            edit->setPlaceholderText(m_spec.hint);
            if (m_spec.maxLength) edit->setMaxLength(*m_spec.maxLength);
            connect(edit, &QLineEdit::textEdited, this, [this](const QString& text) { changed(text); });
            // textEdited comes only from the user's input, while textChanged also follows setText.
            // Text set by code thus reaches m_text too, but does not clear an error or update the
            // button.
            connect(edit, &QLineEdit::textChanged, this, [this](const QString& text) { m_text = text; });
            // Enter confirms in the single-line field only; in the multi-line one it starts a new
            // line.
            connect(edit, &QLineEdit::returnPressed, this, [this] { submit(); });
            m_field = edit;
        }
        m_text = m_spec.initial;
        m_field->setObjectName(fieldKey);
        m_field->setAccessibleName(m_spec.title);
        m_field->setFont(theme.fontFor(theme.text.bodyMedium));
        layout->addWidget(m_field);
        m_note = new QLabel(m_content);
        m_note->setObjectName(fieldKey + QStringLiteral("-note"));
        m_note->setWordWrap(true);
        m_note->setFont(theme.fontFor(theme.text.bodySmall));
        layout->addWidget(m_note);
        m_content->setFocusProxy(m_field);
        renderNote();
    }

    QWidget* content() const { return m_content; }
    // Blanks alone count as empty, yet the text is handed over untrimmed: " a " is ready and is
    // returned with its spaces.
    bool ready() const { return m_spec.allowEmpty || !m_text.trimmed().isEmpty(); }

    // Called once the dialog exists, since the prompt's content had to be made first. The focus
    // proxy is what the barrier's focusFirst looks for, and the button starts in the state that
    // the initial text calls for.
    void attach(AppDialog* dialog, int confirmIndex) {
        m_dialog = dialog;
        m_confirmIndex = confirmIndex;
        dialog->setFocusProxy(m_field);
        dialog->setActionEnabled(confirmIndex, ready());
    }

    void submit() {
        // Checked again because Enter comes here without passing the confirm button, which may be
        // disabled.
        if (!ready() || !m_route || !m_route->isOpen()) return;
        if (m_spec.validate) {
            // An empty result means that the text is accepted; otherwise the message is shown
            // under the field and the prompt stays open.
            std::optional<QString> problem;
            try {
                problem = m_spec.validate(m_text);
            } catch (...) {
                // A fault of the caller's check: the prompt stays open, the fault is reported.
                reportUnhandledError(QStringLiteral("text prompt validation"), std::current_exception());
                return;
            }
            if (problem) {
                m_error = *problem;
                renderNote();
                announce(m_field);
                return;
            }
        }
        // Closing deletes the barrier only on a later turn, so this object still exists when pop
        // returns.
        m_route->pop(m_text);
    }

private:
    void changed(const QString& text) {
        m_text = text;
        // The old message was about the old text, so it goes as soon as the user edits.
        m_error.reset();
        renderNote();
        if (m_dialog) m_dialog->setActionEnabled(m_confirmIndex, ready());
    }

    // One label serves both purposes: an error replaces the helper text and its colour, and the
    // label is hidden when there is neither. The same text becomes the field's accessible
    // description.
    void renderNote() {
        const AppTheme& theme = appThemeOf(m_content);
        QPalette palette = m_note->palette();
        palette.setColor(QPalette::WindowText, m_error ? theme.error : theme.onSurfaceVariant);
        m_note->setPalette(palette);
        m_note->setText(m_error ? *m_error : m_spec.helper);
        m_note->setVisible(m_error || !m_spec.helper.isEmpty());
        m_field->setAccessibleDescription(m_error.value_or(m_spec.helper));
        m_field->setProperty(kFieldErrorProperty, m_error.has_value());
        // Changing a dynamic property does not repaint a widget by itself.
        m_field->update();
    }

    QPointer<DialogRoute> m_route;
    AskTextSpec m_spec;
    QWidget* m_content = nullptr;
    QWidget* m_field = nullptr;
    QLabel* m_note = nullptr;
    QPointer<AppDialog> m_dialog;
    int m_confirmIndex = 0;
    QString m_text;
    std::optional<QString> m_error;
};

}  // namespace

// As a child of the barrier the route is deleted with it, including when the host goes away. The
// outcome and the opener are kept for the moment of closing.
DialogRoute::DialogRoute(QWidget* barrier, Completer<std::optional<QVariant>> outcome, QWidget* opener)
    : QObject(barrier), m_outcome(std::move(outcome)), m_opener(opener) {}

DialogRoute::~DialogRoute() {
    // The host went away with the dialog open: the caller hears a dismissal.
    if (!m_closed) {
        m_closed = true;
        finish(std::nullopt);
    }
}

QWidget* DialogRoute::barrier() const {
    return static_cast<QWidget*>(parent());
}

void DialogRoute::pop(QVariant value) {
    // Only the first close counts: a second click or Enter during the fade-out is ignored. The
    // flag is set before the barrier is closed, because the focus change that follows may run
    // other handlers.
    if (m_closed) return;
    m_closed = true;
    removeBarrier();
    finish(std::move(value));
}

void DialogRoute::dismiss() {
    if (m_closed) return;
    m_closed = true;
    removeBarrier();
    // No value at all, which callers can tell apart from a popped false or an empty text.
    finish(std::nullopt);
}

// Closed (faded out or hidden at once), focus back on the opener.
void DialogRoute::removeBarrier() {
    // The cast relies on each route being created with a DialogBarrier as its parent, as
    // showOverlayRoute does.
    auto* layer = static_cast<DialogBarrier*>(barrier());
    if (!layer) return;
    layer->close();
    // The focus goes back at once, while the layer may still be fading. An opener that was deleted
    // or hidden in the meantime is skipped.
    if (m_opener && m_opener->isVisible()) m_opener->setFocus(Qt::OtherFocusReason);
}

// The caller resumes on a later turn of the loop, never inside the click that closed the dialog.
void DialogRoute::finish(std::optional<QVariant> value) {
    m_outcome.complete(std::move(value));
}

// Climbs from the widget itself to the nearest marked ancestor, and takes the window if none is
// marked. A null context gives null, which showOverlayRoute answers as a dismissal.
QWidget* overlayHostOf(QWidget* context) {
    for (QWidget* widget = context; widget; widget = widget->parentWidget()) {
        if (widget->property(kOverlayHostProperty).toBool()) return widget;
    }
    return context ? context->window() : nullptr;
}

QCoro::Task<std::optional<QVariant>> showAppDialog(QWidget* context, DialogBuilder builder, bool dismissible) {
    return showOverlayRoute(context, std::move(builder), dismissible, OverlayPlacement::centred);
}

QCoro::Task<std::optional<QVariant>> showOverlayRoute(QWidget* context, DialogBuilder builder, bool dismissible,
                                                      OverlayPlacement placement) {
    QWidget* host = overlayHostOf(context);
    if (!host) co_return std::nullopt;
    Completer<std::optional<QVariant>> outcome;
    // Read before the barrier exists, because focusFirst will move the focus away. A widget
    // outside the host is not remembered, so closing does not pull the focus to another place.
    QWidget* opener = QApplication::focusWidget();
    auto* barrier = new DialogBarrier(host, dismissible, placement);
    auto* route = new DialogRoute(barrier, outcome, opener && host->isAncestorOf(opener) ? opener : nullptr);
    barrier->setRoute(route);
    // The builder may close the route before it returns. The page is then never shown, and the
    // outcome, already complete, ends the wait below.
    QWidget* page = builder(*route);
    if (route->isOpen()) {
        if (page) barrier->setPage(page);
        barrier->show();
        barrier->raise();
        barrier->open();
        // In a centred opening with motion the page is hidden at this point, so the barrier takes
        // the focus and Escape works from the start.
        barrier->focusFirst();
    } else if (page) {
        page->deleteLater();  // closed while being built
    }
    std::optional<QVariant> value = co_await outcome.future();
    co_return value;
}

void setOverlayHost(QWidget* host) {
    host->setProperty(kOverlayHostProperty, true);
}

// Builds the card from top to bottom: a scrolling part with icon, title, body and content, and a
// fixed row of buttons. Colours, fonts and the icon are left to applyTheme, which runs last
// because it looks the labels up.
AppDialog::AppDialog(AppDialogSpec spec, QWidget* parent) : QWidget(parent), m_spec(std::move(spec)) {
    setObjectName(m_spec.key);
    // The barrier reads this maximum when it places the page, so the card can be narrower in a
    // small window but not wider.
    setMaximumWidth(m_spec.width);
    markDialogCard(this);
    setAccessibleRole(this, QAccessible::Dialog);
    setAccessibleName(m_spec.title);
    setAccessibleDescription(m_spec.body);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The upper area scrolls when the window is too short; the actions always stay visible.
    m_scroll = new DialogScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("dialog-scroll"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->setAccessibleName(m_spec.title);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_upper = new QWidget(m_scroll);
    m_upper->setAutoFillBackground(false);
    auto* upper = new QVBoxLayout(m_upper);
    upper->setContentsMargins(24, 24, 24, 0);
    upper->setSpacing(0);

    auto* icon = new QLabel(m_upper);
    // The label stays blank here; applyTheme finds it by this property and gives it its picture.
    icon->setProperty("dialogIcon", true);
    icon->setFixedSize(40, 40);
    icon->setAlignment(Qt::AlignCenter);
    upper->addWidget(icon, 0, Qt::AlignLeft);
    upper->addSpacing(16);

    auto* title = new QLabel(m_spec.title, m_upper);
    title->setObjectName(QStringLiteral("dialog-title"));
    title->setWordWrap(true);
    upper->addWidget(title);

    if (!m_spec.body.isEmpty()) {
        upper->addSpacing(8);
        auto* body = new QLabel(m_spec.body, m_upper);
        body->setObjectName(QStringLiteral("dialog-body"));
        body->setWordWrap(true);
        // Shows the text as written: a "<" in it is not taken for markup.
        body->setTextFormat(Qt::PlainText);
        upper->addWidget(body);
    }
    if (m_spec.content) {
        upper->addSpacing(12);
        // The dialog's widget tree owns the content from here on and deletes it with the dialog.
        m_spec.content->setParent(m_upper);
        upper->addWidget(m_spec.content);
    }
    m_scroll->setWidget(m_upper);
    m_upper->setAutoFillBackground(false);  // setWidget turns it on: the card's fill shows through
    // The scroll area keeps its widget's new size to itself; the barrier places the card again.
    m_upper->installEventFilter(this);
    // The stretch gives the scrolling part the space that the buttons leave.
    layout->addWidget(m_scroll, 1);

    m_lower = new QWidget(this);
    // The buttons at the end, wrapping into further runs, each run's buttons of one height.
    auto* actions = new FlowLayout(
        m_lower, {.gap = 8, .lineGap = 8, .edge = Qt::AlignRight, .lineHeight = true, .oneLineHint = false});
    m_lower->setContentsMargins(24, 24, 24, 20);
    for (const DialogAction& action : m_spec.actions) {
        QPushButton* button =
            action.destructive ? new DestructiveButton(action.label, m_lower) : new QPushButton(action.label, m_lower);
        button->setObjectName(action.key);
        button->setAccessibleName(action.label);
        button->setCursor(Qt::PointingHandCursor);
        setButtonKind(button, action.primary || action.destructive ? ButtonKind::filled : ButtonKind::outlined);
        button->setProperty("destructive", action.destructive);
        // Inside a QDialog an auto-default button would be pressed by Enter; here the prompt's
        // field handles that key itself.
        button->setAutoDefault(false);
        // An action without a callback is shown disabled.
        button->setEnabled(static_cast<bool>(action.onPressed));
        if (action.onPressed) {
            connect(button, &QPushButton::clicked, this, [callback = action.onPressed] { callback(); });
        }
        actions->addWidget(button);
        // Kept in the order of the spec's actions, so one index serves both lists in
        // setActionEnabled.
        m_buttons.emplace_back(button);
    }
    layout->addWidget(m_lower);
    applyTheme();
}

// Adds the two parts for a given width. At 440 the buttons are measured at 440 - 24 - 24 = 392,
// and their vertical margins add 24 + 20 = 44; the upper layout's total already includes its own
// margins.
int AppDialog::heightForWidth(int width) const {
    const int upper = m_upper->layout()->hasHeightForWidth() ? m_upper->layout()->totalHeightForWidth(width)
                                                             : m_upper->sizeHint().height();
    const QMargins lowerMargins = m_lower->contentsMargins();
    const int row = m_lower->layout()->heightForWidth(width - lowerMargins.left() - lowerMargins.right());
    return upper + row + lowerMargins.top() + lowerMargins.bottom();
}

// Changed content in the upper part ends in updateGeometry, which posts a layout request to the
// barrier; that asks heightForWidth again and centres the card at its new height.
bool AppDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_upper && event->type() == QEvent::LayoutRequest) updateGeometry();
    return QWidget::eventFilter(watched, event);
}

QSize AppDialog::sizeHint() const {
    return {m_spec.width, heightForWidth(m_spec.width)};
}

// An index out of range is ignored, and an action without a callback stays disabled whatever is
// asked.
void AppDialog::setActionEnabled(int index, bool enabled) {
    if (index < 0 || index >= static_cast<int>(m_buttons.size()) || !m_buttons[index]) return;
    m_buttons[index]->setEnabled(enabled && static_cast<bool>(m_spec.actions[index].onPressed));
}

void AppDialog::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Follows a change of theme. applyTheme sets palettes on the labels, not on the dialog itself,
    // so it does not trigger this event again.
    if (event->type() == QEvent::PaletteChange) applyTheme();
}

void AppDialog::applyTheme() {
    const AppTheme& theme = appThemeOf(parentWidget() ? parentWidget() : this);
    const bool danger = m_spec.tone == DialogTone::danger;
    QLabel* icon = nullptr;
    // The content may bring labels of its own, so the icon is recognised by its property and not
    // by its position.
    for (QLabel* label : findChildren<QLabel*>()) {
        if (label->property("dialogIcon").toBool()) icon = label;
    }
    if (icon) icon->setPixmap(dialogIconDisc(theme, m_spec.icon, danger, devicePixelRatioF()));
    if (auto* title = findChild<QLabel*>(QStringLiteral("dialog-title"))) {
        title->setFont(theme.fontFor(theme.text.titleLarge));
        QPalette palette = title->palette();
        palette.setColor(QPalette::WindowText, theme.onSurface);
        title->setPalette(palette);
    }
    if (auto* body = findChild<QLabel*>(QStringLiteral("dialog-body"))) {
        body->setFont(theme.fontFor(theme.text.bodyMedium));
        QPalette palette = body->palette();
        palette.setColor(QPalette::WindowText, theme.onSurfaceVariant);
        body->setPalette(palette);
    }
}

void AppDialog::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintDialogCard(painter, rect(), appThemeOf(this));
}

// The translucent background leaves the area outside the rounded corners see-through, so the
// barrier shows there.
void markDialogCard(QWidget* page) {
    page->setAttribute(Qt::WA_TranslucentBackground);
    page->setProperty(kCardProperty, true);
}

void paintDialogCard(QPainter& painter, const QRect& rect, const AppTheme& theme) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    // Half a pixel inwards puts the middle of the 1-pixel outline on pixel centres, so it stays
    // crisp and within the rectangle. The radius of 20 matches the shadow that the barrier draws.
    card.addRoundedRect(QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5), 20, 20);
    painter.fillPath(card, theme.dialogBackground);
    painter.setPen(QPen(theme.colors.line, 1));
    painter.drawPath(card);
    painter.restore();
}

QPixmap dialogIconDisc(const AppTheme& theme, AppIcon icon, bool danger, qreal devicePixelRatio) {
    // Sized in device pixels so that it stays sharp: 40 at ratio 1.5 makes 60 x 60. With the ratio
    // set on the pixmap, the drawing below still uses logical units.
    QPixmap disc(QSize(40, 40) * devicePixelRatio);
    disc.setDevicePixelRatio(devicePixelRatio);
    disc.fill(Qt::transparent);
    QPainter painter(&disc);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, 40, 40), 12, 12);
    painter.fillPath(path, danger ? theme.colors.danger : theme.colors.tint);
    paintAppIcon(painter, icon, QRectF(10, 10, 20, 20), danger ? theme.error : theme.colors.accent);
    return disc;
}

QCoro::Task<bool> confirmAction(QWidget* context, ConfirmSpec spec) {
    const QString cancel = spec.cancelLabel.isEmpty() ? textsFor(context).cancelButton() : spec.cancelLabel;
    // The builder captures by reference. That holds because spec and cancel live in this
    // coroutine's frame, which stays until the dialog has been answered.
    const std::optional<QVariant> answer = co_await showAppDialog(context, [&spec, &cancel](DialogRoute& route) {
        AppDialogSpec dialog;
        dialog.icon = spec.icon;
        dialog.tone = spec.destructive ? DialogTone::danger : DialogTone::normal;
        dialog.title = spec.title;
        dialog.body = spec.body;
        dialog.width = 440;
        dialog.key = QStringLiteral("confirm-dialog");
        dialog.actions = {
            {cancel, [&route] { route.pop(false); }, false, false, spec.cancelKey},
            {spec.confirmLabel, [&route] { route.pop(true); }, !spec.destructive, spec.destructive, spec.confirmKey},
        };
        return static_cast<QWidget*>(new AppDialog(std::move(dialog), route.barrier()));
    });
    // A dismissal has no value and counts as a refusal, the same as the cancel button.
    co_return answer && answer->toBool();
}

QCoro::Task<std::optional<QString>> askText(QWidget* context, AskTextSpec spec) {
    const QString cancel = spec.cancelLabel.isEmpty() ? textsFor(context).cancelButton() : spec.cancelLabel;
    const std::optional<QVariant> answer = co_await showAppDialog(context, [&spec, &cancel](DialogRoute& route) {
        // The prompt gets a copy of the spec, and the barrier is its parent only until the dialog
        // has been built.
        auto* prompt = new TextPrompt(route, spec, route.barrier());
        AppDialogSpec dialog;
        dialog.icon = spec.icon;
        dialog.title = spec.title;
        dialog.content = prompt->content();
        dialog.width = 440;
        dialog.key = spec.key.isEmpty() ? QStringLiteral("prompt") : spec.key;
        // The dialog's confirm action holds the prompt weakly, as the prompt's lifetime is not
        // tied to the callback.
        QPointer<TextPrompt> guard = prompt;
        dialog.actions = {
            {cancel, [&route] { route.dismiss(); }, false, false, dialog.key + QStringLiteral("-cancel")},
            {spec.confirmLabel,
             [guard] {
                 if (guard) guard->submit();
             },
             true, false, dialog.key + QStringLiteral("-confirm")},
        };
        auto* page = new AppDialog(std::move(dialog), route.barrier());
        prompt->setParent(page);
        // Index 1 is the confirm action's place in the list above; the two must be changed
        // together.
        prompt->attach(page, 1);
        return static_cast<QWidget*>(page);
    });
    // Keeps a dismissal apart from an empty text: with allowEmpty a confirmed empty field returns
    // an empty string, while cancel and Escape return nothing.
    if (!answer) co_return std::nullopt;
    co_return answer->toString();
}

}  // namespace vorblen
