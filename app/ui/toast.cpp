/*
 * Shows one short message at a time on top of the overlay host. showToast removes earlier toasts
 * and adds a new one as a direct child of the host; shownToast finds it again by its object name,
 * so no pointer is kept anywhere. The toast looks after itself from then on: it follows the host's
 * size through an event filter and deletes itself when its timer runs out.
 */
#include "app/ui/toast.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTimer>
#include <chrono>

#include "app/ui/app_dialog.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"

namespace vorblen {

namespace {

using namespace std::chrono_literals;

constexpr auto kShownFor = 4s;
constexpr int kMargin = 16;  // beside and below the floating bar
// A transparent rim on all four sides in which the shadow is painted. The layout margins,
// paintEvent and place() must all count it in.
constexpr int kShadowRoom = 8;
constexpr char kToastName[] = "toast";

class Toast : public QWidget {
public:
    Toast(QWidget* host, const QString& message, AppIcon icon) : QWidget(host), m_icon(icon) {
        setObjectName(QString::fromLatin1(kToastName));
        // Clicks go through to whatever lies beneath the toast.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAccessibleRole(this, QAccessible::AlertMessage);
        setAccessibleName(message);
        const AppTheme& theme = appThemeOf(host);
        const auto& bar = theme.components.snackBar;
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(16 + kShadowRoom, 14 + kShadowRoom, 16 + kShadowRoom, 14 + kShadowRoom);
        layout->setSpacing(10);
        m_mark = new QLabel(this);
        m_mark->setFixedSize(18, 18);
        layout->addWidget(m_mark, 0, Qt::AlignVCenter);
        m_text = new QLabel(message, this);
        m_text->setObjectName(QStringLiteral("toast-message"));
        m_text->setWordWrap(true);
        m_text->setTextFormat(Qt::PlainText);
        m_text->setFont(theme.fontFor(bar.text));
        layout->addWidget(m_text, 1);
        applyColors();
        host->installEventFilter(this);
        // Needs the finished layout, because the height is derived from the wrapped text.
        place();
        auto* timer = new QTimer(this);
        timer->setSingleShot(true);
        // Deferred, because the timer is a child of the toast and must not be destroyed while it
        // is still emitting.
        connect(timer, &QTimer::timeout, this, [this] { deleteLater(); });
        timer->start(kShownFor);
    }

protected:
    // Answers false so that the host still handles its own events.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parentWidget() && event->type() == QEvent::Resize) place();
        return false;
    }

    void paintEvent(QPaintEvent*) override {
        const AppTheme& theme = appThemeOf(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF card = QRectF(rect()).adjusted(kShadowRoom, kShadowRoom, -kShadowRoom, -kShadowRoom);
        paintShadow(painter, card, 12, withOpacity(Qt::black, 0.22), QPointF(0, 3), 6);
        QPainterPath path;
        path.addRoundedRect(card, 12, 12);
        painter.fillPath(path, theme.components.snackBar.background);
    }

    void changeEvent(QEvent* event) override {
        QWidget::changeEvent(event);
        // applyColors sets the palette of the label, not of the toast, so it does not lead back
        // here.
        if (event->type() == QEvent::PaletteChange) applyColors();
    }

private:
    void applyColors() {
        const AppTheme& theme = appThemeOf(parentWidget());
        QColor ink = theme.components.snackBar.foreground;
        // A theme may leave the foreground unset; the surface colour then stands in.
        if (!ink.isValid()) ink = theme.surface;
        m_mark->setPixmap(appIcon(m_icon, ink, 18, devicePixelRatioF()));
        QPalette palette = m_text->palette();
        palette.setColor(QPalette::WindowText, ink);
        m_text->setPalette(palette);
    }

    // The width is that of the card plus the rim. With a bar width of 520, a host 800 wide gives
    // 520 + 16 = 536 at x 132; a host 400 wide gives 368 + 16 = 384 at x 8, so the card itself
    // starts at 16. Adding the rim to y likewise leaves the card, not the widget, 16 px above the
    // host's bottom.
    void place() {
        QWidget* host = parentWidget();
        const int width =
            std::min(static_cast<int>(appThemeOf(host).components.snackBar.width), host->width() - 2 * kMargin) +
            2 * kShadowRoom;
        const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width) : sizeHint().height();
        setGeometry((host->width() - width) / 2, host->height() - kMargin - height + kShadowRoom, width, height);
    }

    AppIcon m_icon;
    QLabel* m_mark;
    QLabel* m_text;
};

}  // namespace

QWidget* shownToast(QWidget* context) {
    QWidget* host = overlayHostOf(context);
    if (!host) return nullptr;
    for (QWidget* child : host->findChildren<QWidget*>(QString::fromLatin1(kToastName), Qt::FindDirectChildrenOnly)) {
        // A replaced toast stays a child until the event loop deletes it; being hidden, it is
        // passed over.
        if (child->isVisible()) return child;
    }
    return nullptr;
}

void showToast(QWidget* context, const QString& message, AppIcon icon) {
    QWidget* host = overlayHostOf(context);
    if (!host) return;
    // The one shown goes at once; its timer goes with it.
    for (QWidget* old : host->findChildren<QWidget*>(QString::fromLatin1(kToastName), Qt::FindDirectChildrenOnly)) {
        // Hidden first, since deleteLater acts only once control returns to the event loop and
        // both toasts would show until then.
        old->hide();
        old->deleteLater();
    }
    auto* toast = new Toast(host, message, icon);
    toast->show();
    toast->raise();
    announce(toast);
}

}  // namespace vorblen
