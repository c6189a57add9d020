#include "app/ui/app_dialog.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/app_theme.h"

namespace vorblen {

namespace {

constexpr char kOverlayHostProperty[] = "vorblenOverlayHost";
constexpr int kPageMargin = 24;

QWidget* overlayHostOf(QWidget* context) {
    for (QWidget* widget = context; widget; widget = widget->parentWidget()) {
        if (widget->property(kOverlayHostProperty).toBool()) return widget;
    }
    return context ? context->window() : nullptr;
}

// The dimmed layer over the host that holds the page; follows the host's size.
class DialogBarrier : public QWidget {
public:
    DialogBarrier(QWidget* host, bool dismissible) : QWidget(host), m_dismissible(dismissible) {
        setObjectName(QStringLiteral("dialog-barrier"));
        setFocusPolicy(Qt::StrongFocus);
        setGeometry(host->rect());
        host->installEventFilter(this);
    }

    void setRoute(DialogRoute* route) { m_route = route; }

    void setPage(QWidget* page) {
        m_page = page;
        page->setParent(this);
        placePage();
        page->show();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parentWidget() && event->type() == QEvent::Resize) {
            setGeometry(parentWidget()->rect());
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

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), appThemeOf(this).barrier);
    }

    void mousePressEvent(QMouseEvent* event) override {
        event->accept();
        if (m_dismissible && m_route && (!m_page || !m_page->geometry().contains(event->position().toPoint()))) {
            m_route->dismiss();
        }
    }

    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape) {
            if (m_dismissible && m_route) m_route->dismiss();
            return;
        }
        QWidget::keyPressEvent(event);
    }

private:
    void placePage() {
        if (!m_page) return;
        const int available = qMax(0, width() - 2 * kPageMargin);
        const int pageWidth = qMin(m_page->maximumWidth(), available);
        int pageHeight = m_page->hasHeightForWidth() ? m_page->heightForWidth(pageWidth) : m_page->sizeHint().height();
        pageHeight = qMin(pageHeight, qMax(0, height() - 2 * kPageMargin));
        m_page->setGeometry((width() - pageWidth) / 2, (height() - pageHeight) / 2, pageWidth, pageHeight);
    }

    bool m_dismissible;
    QPointer<DialogRoute> m_route;
    QPointer<QWidget> m_page;
};

QString buttonStyle(const AppTheme& theme, const DialogAction& action) {
    const auto css = [](const QColor& color) { return color.name(QColor::HexArgb); };
    if (action.destructive) {
        return QStringLiteral(
                   "QPushButton{background:%1;color:%2;border:none;border-radius:12px;padding:10px 18px;"
                   "font-weight:600;}")
            .arg(css(theme.error), css(theme.onError));
    }
    if (action.primary) {
        return QStringLiteral(
                   "QPushButton{background:%1;color:%2;border:none;border-radius:12px;padding:10px 18px;"
                   "font-weight:600;}")
            .arg(css(theme.colors.accent), css(theme.onAccent));
    }
    return QStringLiteral(
               "QPushButton{background:%1;color:%2;border:1px solid %3;border-radius:12px;"
               "padding:10px 18px;font-weight:600;}")
        .arg(css(theme.surface), css(theme.onSurface), css(theme.outline));
}

}  // namespace

DialogRoute::DialogRoute(QWidget* barrier, Completer<std::optional<QVariant>> outcome)
    : QObject(barrier), m_outcome(std::move(outcome)) {}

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
    if (m_closed) return;
    m_closed = true;
    removeBarrier();
    finish(std::move(value));
}

void DialogRoute::dismiss() {
    if (m_closed) return;
    m_closed = true;
    removeBarrier();
    finish(std::nullopt);
}

// Hidden at once, deleted on the next turn: the close may come from inside one of its handlers.
// (Not deleteLater: that waits for the loop the close came from to return, which a close made
// from a nested loop's caller never sees.)
void DialogRoute::removeBarrier() {
    QPointer<QWidget> layer = barrier();
    if (!layer) return;
    layer->hide();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [layer] { delete layer.data(); }, Qt::QueuedConnection);
}

// The caller resumes on a later turn of the loop, never inside the click that closed the dialog.
void DialogRoute::finish(std::optional<QVariant> value) {
    m_outcome.complete(std::move(value));
}

QCoro::Task<std::optional<QVariant>> showAppDialog(QWidget* context, DialogBuilder builder, bool dismissible) {
    QWidget* host = overlayHostOf(context);
    if (!host) co_return std::nullopt;
    Completer<std::optional<QVariant>> outcome;
    auto* barrier = new DialogBarrier(host, dismissible);
    auto* route = new DialogRoute(barrier, outcome);
    barrier->setRoute(route);
    QWidget* page = builder(*route);
    if (route->isOpen()) {
        if (page) barrier->setPage(page);
        barrier->show();
        barrier->raise();
        barrier->setFocus();
    } else if (page) {
        page->deleteLater();  // closed while being built
    }
    std::optional<QVariant> value = co_await outcome.future();
    co_return value;
}

void setOverlayHost(QWidget* host) {
    host->setProperty(kOverlayHostProperty, true);
}

AppDialog::AppDialog(AppDialogSpec spec, QWidget* parent) : QWidget(parent), m_spec(std::move(spec)) {
    const AppTheme& theme = appThemeOf(parent);
    setObjectName(m_spec.key);
    setMaximumWidth(m_spec.width);
    setAttribute(Qt::WA_TranslucentBackground);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 20);
    layout->setSpacing(0);

    auto* icon = new QLabel(m_spec.icon, this);
    icon->setObjectName(QStringLiteral("dialog-icon"));
    icon->setFixedSize(40, 40);
    icon->setAlignment(Qt::AlignCenter);
    const bool danger = m_spec.tone == DialogTone::danger;
    icon->setStyleSheet(QStringLiteral("QLabel{background:%1;color:%2;border-radius:12px;font-size:20px;}")
                            .arg((danger ? theme.colors.danger : theme.colors.tint).name(QColor::HexArgb),
                                 (danger ? theme.error : theme.colors.accent).name(QColor::HexArgb)));
    layout->addWidget(icon, 0, Qt::AlignLeft);
    layout->addSpacing(16);

    auto* title = new QLabel(m_spec.title, this);
    title->setObjectName(QStringLiteral("dialog-title"));
    title->setWordWrap(true);
    title->setStyleSheet(
        QStringLiteral("QLabel{font-size:18px;font-weight:600;color:%1;}").arg(theme.onSurface.name(QColor::HexArgb)));
    layout->addWidget(title);

    if (!m_spec.body.isEmpty()) {
        layout->addSpacing(8);
        auto* body = new QLabel(m_spec.body, this);
        body->setObjectName(QStringLiteral("dialog-body"));
        body->setWordWrap(true);
        body->setStyleSheet(
            QStringLiteral("QLabel{font-size:14px;color:%1;}").arg(theme.onSurfaceVariant.name(QColor::HexArgb)));
        layout->addWidget(body);
    }
    if (m_spec.content) {
        layout->addSpacing(12);
        m_spec.content->setParent(this);
        layout->addWidget(m_spec.content);
    }

    layout->addSpacing(24);
    auto* actions = new QHBoxLayout();
    actions->setSpacing(8);
    actions->addStretch(1);
    for (const DialogAction& action : m_spec.actions) {
        auto* button = new QPushButton(action.label, this);
        button->setObjectName(action.key);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(buttonStyle(theme, action));
        button->setEnabled(static_cast<bool>(action.onPressed));
        if (action.onPressed) {
            connect(button, &QPushButton::clicked, this, [callback = action.onPressed] { callback(); });
        }
        actions->addWidget(button);
    }
    layout->addLayout(actions);
}

void AppDialog::paintEvent(QPaintEvent*) {
    const AppTheme& theme = appThemeOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 20, 20);
    painter.fillPath(card, theme.dialogBackground);
    painter.setPen(QPen(theme.colors.line, 1));
    painter.drawPath(card);
}

}  // namespace vorblen
