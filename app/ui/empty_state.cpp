/*
 * Builds a centred placeholder column once, in the constructor, from a spec. Title and action are
 * left out together with their spacing when the spec lacks them, so no gap remains in their place.
 * The layout and the parent widget own what is created; the button's callback is copied, so the
 * spec need not outlive the constructor.
 */
#include "app/ui/empty_state.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"

namespace vorblen {

namespace {

class IconDisc : public QWidget {
public:
    IconDisc(AppIcon icon, QWidget* parent) : QWidget(parent), m_icon(icon) {
        // Marks the disc so that it can be found from outside, where this class has no visible
        // name.
        setProperty("emptyIcon", true);
        setFixedSize(48, 48);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const AppTheme& theme = appThemeOf(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(theme.scheme.surfaceContainer);
        painter.drawEllipse(QRectF(rect()));
        // Centred: 13 + 22 + 13 = 48.
        paintAppIcon(painter, m_icon, QRectF(13, 13, 22, 22), theme.onSurfaceVariant);
    }

private:
    AppIcon m_icon;
};

}  // namespace

EmptyState::EmptyState(EmptyStateSpec spec, QWidget* parent) : QWidget(parent) {
    if (!spec.key.isEmpty()) setObjectName(spec.key);
    const AppTheme& theme = appThemeOf(parent);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 32, 24, 32);
    layout->setSpacing(0);
    layout->addWidget(new IconDisc(spec.icon, this), 0, Qt::AlignHCenter);
    layout->addSpacing(16);
    if (!spec.title.isEmpty()) {
        auto* title = new QLabel(spec.title, this);
        title->setObjectName(QStringLiteral("empty-title"));
        title->setAlignment(Qt::AlignHCenter);
        title->setWordWrap(true);
        // Plain text shows characters such as "<" as they are instead of reading them as markup.
        title->setTextFormat(Qt::PlainText);
        applyTextStyle(title, theme, theme.text.titleMedium, theme.onSurface);
        layout->addWidget(title);
        layout->addSpacing(6);
    }
    auto* message = new QLabel(spec.message, this);
    message->setObjectName(QStringLiteral("empty-message"));
    message->setAlignment(Qt::AlignHCenter);
    message->setWordWrap(true);
    message->setTextFormat(Qt::PlainText);
    message->setMaximumWidth(420);
    applyTextStyle(message, theme, theme.text.bodyMedium, theme.onSurfaceVariant);
    // Centred between stretches rather than by alignment, so that it wraps at the width it gets.
    auto* row = new QHBoxLayout();
    row->addStretch(0);
    // Its stretch of 1 against 0 lets the message take the spare width first, up to its maximum of
    // 420; the two stretches share what is left.
    row->addWidget(message, 1);
    row->addStretch(0);
    layout->addLayout(row);
    if (spec.action) {
        layout->addSpacing(16);
        auto* button = new QPushButton(spec.action->label, this);
        button->setObjectName(spec.action->key.isEmpty() ? QStringLiteral("empty-action") : spec.action->key);
        setButtonKind(button, ButtonKind::filled);
        // Calling an empty std::function throws, so a button without a callback is left
        // unconnected. Passing this as context ends the connection when the widget is destroyed.
        if (spec.action->onPressed) {
            connect(button, &QPushButton::clicked, this, [callback = spec.action->onPressed] { callback(); });
        }
        layout->addWidget(button, 0, Qt::AlignHCenter);
    }
}

}  // namespace vorblen
