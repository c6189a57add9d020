/*
 * Paints the three caption buttons by hand and turns their clicks into detached calls on the
 * shared AppWindow. A click never changes a glyph itself: the window reports its state through
 * maximizedChanged, and render then reads that state and sets the middle button's glyph, names and
 * tooltips. The same render serves the first build and a language change, so it can run at any
 * time once the three buttons exist. The first show also asks the window to refresh its maximised
 * state.
 */
#include "app/ui/window_buttons.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include "app/core/app_window.h"
#include "app/core/async/detach.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"

namespace vorblen {

namespace {

QColor glyphWithAlpha(QColor color, double alpha) {
    return withOpacity(std::move(color), alpha);
}

}  // namespace

// WA_Hover has Qt repaint the button when the pointer enters or leaves, which the hover fill in
// paintEvent depends on.
CaptionButton::CaptionButton(CaptionGlyph glyph, QWidget* parent) : QAbstractButton(parent), m_glyph(glyph) {
    setFixedSize(46, 40);
    setAttribute(Qt::WA_Hover);
    // Like a system caption: out of the Tab order, still pressable through its accessible action.
    setFocusPolicy(Qt::NoFocus);
}

void CaptionButton::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    update();
}

// Setting the same glyph again costs no repaint; render relies on this, as it also runs when only
// the language changed.
void CaptionButton::setGlyph(CaptionGlyph glyph) {
    if (m_glyph == glyph) return;
    m_glyph = glyph;
    update();
}

void CaptionButton::paintEvent(QPaintEvent*) {
    const AppTheme& theme = appThemeOf(this);
    QPainter painter(this);
    // Pressed only while the pointer is still on the button: dragging off leaves no fill behind.
    const bool hovered = underMouse();
    const bool pressed = isDown();
    const bool close = m_glyph == CaptionGlyph::close;
    if (close && (hovered || pressed)) {
        // A pressed close button is slightly see-through (0.85 of 255, an alpha of about 217), a
        // hovered one is solid red. Pressed wins when both hold.
        painter.fillRect(rect(), glyphWithAlpha(QColor::fromRgba(0xFFC42B1C), pressed ? 0.85 : 1.0));
    } else if (pressed || hovered) {
        painter.fillRect(rect(), glyphWithAlpha(theme.onSurface, pressed ? 0.12 : 0.07));
    }
    const QColor glyphColor = close && (hovered || pressed) ? QColor(Qt::white) : glyphWithAlpha(theme.onSurface, 0.85);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(glyphColor, 1));
    painter.setBrush(Qt::NoBrush);
    const double w = 10, h = 10;
    // Centres the 10 x 10 glyph box: (46 - 10) / 2 = 18 and (40 - 10) / 2 = 15, so the glyphs
    // below draw in coordinates from 0 to 10.
    painter.translate((width() - w) / 2, (height() - h) / 2);
    switch (m_glyph) {
        case CaptionGlyph::minimize:
            painter.drawLine(QPointF(0, h / 2), QPointF(w, h / 2));
            break;
        case CaptionGlyph::maximize:
            // The half-pixel inset puts the 1 px pen on whole pixels, which keeps the straight
            // edges sharp under antialiasing.
            painter.drawRoundedRect(QRectF(QPointF(0.5, 0.5), QPointF(w - 0.5, h - 0.5)), 1.5, 1.5);
            break;
        case CaptionGlyph::restore: {
            painter.drawRoundedRect(QRectF(QPointF(0.5, 2.5), QPointF(w - 2.5, h - 0.5)), 1.5, 1.5);
            // Only the top and right edges of the rear window: from (2.5, 0.5) to (9.5, 0.5), then
            // down to (9.5, 7.5). The front square covers the rest.
            const QPointF behind[] = {{2.5, 0.5}, {w - 0.5, 0.5}, {w - 0.5, h - 2.5}};
            painter.drawPolyline(behind, 3);
            break;
        }
        case CaptionGlyph::close:
            painter.drawLine(QPointF(0, 0), QPointF(w, h));
            painter.drawLine(QPointF(w, 0), QPointF(0, h));
            break;
    }
}

WindowButtons::WindowButtons(AppScope& scope, QWidget* parent)
    : QWidget(parent), m_window(scope.shared(appWindowProvider)) {
    setObjectName(QStringLiteral("window-buttons"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_minimize = new CaptionButton(CaptionGlyph::minimize, this);
    m_minimize->setObjectName(QStringLiteral("window-minimize"));
    m_maximize = new CaptionButton(CaptionGlyph::maximize, this);
    m_maximize->setObjectName(QStringLiteral("window-maximize"));
    m_close = new CaptionButton(CaptionGlyph::close, this);
    m_close->setObjectName(QStringLiteral("window-close"));
    layout->addWidget(m_minimize);
    layout->addWidget(m_maximize);
    layout->addWidget(m_close);

    // The click handlers hold the window through their own shared pointer and touch nothing of
    // this widget. Passing this as the context ends the connections with it.
    const std::shared_ptr<AppWindow> window = m_window;
    connect(m_minimize, &QAbstractButton::clicked, this,
            [window] { detach(window->minimize(), QStringLiteral("caption button minimize")); });
    connect(m_maximize, &QAbstractButton::clicked, this,
            [window] { detach(window->toggleMaximize(), QStringLiteral("caption button maximize")); });
    connect(m_close, &QAbstractButton::clicked, this,
            [window] { detach(window->close(), QStringLiteral("caption button close")); });
    connect(m_window.get(), &AppWindow::maximizedChanged, this, &WindowButtons::render);
    // Has to follow the creation of all three buttons, as render uses each of them.
    render();
}

void WindowButtons::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!m_refreshed) {
        // Set before the call, so hiding and showing the widget again does not ask a second time.
        m_refreshed = true;
        detach(m_window->refreshMaximized(), QStringLiteral("caption buttons"));
    }
}

void WindowButtons::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) render();
}

void WindowButtons::render() {
    const bool maximized = m_window->maximized();
    m_maximize->setGlyph(maximized ? CaptionGlyph::restore : CaptionGlyph::maximize);
    const AppLocalizations* found = AppLocalizations::of(this);
    // Without localizations above this widget the English texts are used, so the buttons have
    // names even then.
    const AppLocalizations* texts = found ? found : &lookupAppLocalizations(AppLocale(QStringLiteral("en")));
    m_minimize->setAccessibleName(texts->windowMinimize());
    m_maximize->setAccessibleName(maximized ? texts->windowRestore() : texts->windowMaximize());
    m_close->setAccessibleName(texts->windowClose());
    m_minimize->setToolTip(texts->windowMinimize());
    // Copies the name set just above, so the tooltip and the accessible name always make the same
    // choice between maximise and restore.
    m_maximize->setToolTip(m_maximize->accessibleName());
    m_close->setToolTip(texts->windowClose());
}

}  // namespace vorblen
