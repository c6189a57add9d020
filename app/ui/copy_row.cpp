/*
 * Builds a row of label, text, optional extra widget and copy button, and handles the click. A
 * click starts a detached coroutine that waits for the clipboard copy and then shows a toast, if
 * the row still exists and is visible. The texts come from the localizations found through a
 * widget, with English as the fallback.
 */
#include "app/ui/copy_row.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include "app/core/async/detach.h"
#include "app/l10n/app_localizations.h"
#include "app/store/platform_security.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"
#include "app/ui/toast.h"

namespace vorblen {

namespace {

const AppLocalizations& rowTexts(const QWidget* context) {
    const AppLocalizations* found = AppLocalizations::of(context);
    return found ? *found : lookupAppLocalizations(AppLocale(QStringLiteral("en")));
}

// Both parameters are taken by value because the coroutine outlives the click that started it. The
// QPointer turns null if the row is destroyed during the wait, so it is tested before use.
QCoro::Task<> copyAndTell(QPointer<QWidget> row, QString value) {
    co_await PrivateClipboard::copy(std::move(value));
    if (row && row->isVisible()) showToast(row, rowTexts(row).copied());
}

}  // namespace

CopyRow::CopyRow(CopyRowSpec spec, QWidget* parent) : QWidget(parent), m_spec(std::move(spec)) {
    if (!m_spec.key.isEmpty()) setObjectName(m_spec.key);
    setAccessibleRole(this, QAccessible::Grouping);
    setAccessibleName(m_spec.label);
    const AppTheme& theme = appThemeOf(parent);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 10, 8, 10);
    layout->setSpacing(8);
    auto* label = new QLabel(m_spec.label, this);
    label->setObjectName(QStringLiteral("copy-label"));
    label->setFixedWidth(72);
    label->setTextFormat(Qt::PlainText);
    applyTextStyle(label, theme, theme.text.bodyMedium, theme.onSurfaceVariant);
    layout->addWidget(label);
    // An empty but present shown text still replaces the value; only an absent one falls back to
    // it.
    m_text = new QLabel(m_spec.shown.value_or(m_spec.value), this);
    m_text->setObjectName(QStringLiteral("copy-text"));
    m_text->setTextFormat(Qt::PlainText);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_text->setMinimumWidth(0);
    // Ignored drops the text's width from the size hint, so a long value cannot force the row
    // wider.
    m_text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QFont mono = theme.fontFor(theme.text.bodyMedium);
    mono.setFamilies({theme.monospaceFamily});
    m_text->setFont(mono);
    applyTextStyle(m_text, theme, theme.text.bodyMedium, theme.onSurface);
    // Set again so that the monospace face holds after the text style is applied.
    m_text->setFont(mono);
    m_text->setAccessibleName(m_spec.label);
    layout->addWidget(m_text, 1);
    if (m_spec.extra) {
        m_spec.extra->setParent(this);
        layout->addWidget(m_spec.extra);
    }
    m_copy = new QPushButton(rowTexts(parent).copyButton(), this);
    // A key of "host" gives "host-copy"; without a key the name is "copy-copy".
    m_copy->setObjectName((m_spec.key.isEmpty() ? QStringLiteral("copy") : m_spec.key) + QStringLiteral("-copy"));
    setButtonKind(m_copy, ButtonKind::text);
    m_copy->setCursor(Qt::PointingHandCursor);
    const QString value = m_spec.value;
    connect(m_copy, &QPushButton::clicked, this,
            [this, value] { detach(copyAndTell(QPointer<QWidget>(this), value), QStringLiteral("copy row")); });
    layout->addWidget(m_copy);
}

QString CopyRow::shownText() const {
    return m_text->text();
}

}  // namespace vorblen
