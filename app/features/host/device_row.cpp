/*
 * Builds the row for one paired device and runs the removal behind its button. The constructor
 * lays out the icon, the name above its pairing date, and the button; a click starts
 * confirmRemove, which waits for the dialog's answer and then passes the device key to the
 * callback. The row changes no device list itself, so it stays on screen until its owner acts.
 */
#include "app/features/host/device_row.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/async/detach.h"
#include "app/features/host/host_texts.h"
#include "app/features/host/host_widgets.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_theme.h"

namespace vorblen {

DeviceRow::DeviceRow(const PairedDevice& device, std::function<void(QString)> onRemove, QWidget* parent)
    : QWidget(parent), m_device(device), m_onRemove(std::move(onRemove)) {
    setObjectName(QStringLiteral("device-row-") + device.keyHex());
    const AppTheme& theme = appThemeOf(parent);
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 10, 10, 10);
    layout->setSpacing(12);
    auto* icon = new QLabel(this);
    icon->setPixmap(appIcon(AppIcon::smartphone, theme.onSurfaceVariant, 22, devicePixelRatioF()));
    layout->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel* name = styledLabel(this, device.name, theme.text.bodyLarge.withWeight(500));
    // With the Ignored policy the label's own width doesn't count, so a long device name can't
    // force the row wider.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    texts->addWidget(name);
    const QLocale locale(L10nContext::localeTag(parent));
    // Converted to local time before the day is taken: a pairing at 23:30 UTC shows the next day
    // in UTC+2.
    const QString date = locale.toString(device.pairedAt.toLocalTime().date(), QLocale::ShortFormat);
    texts->addWidget(styledLabel(this, l10n.pairedOn(date), theme.text.bodySmall, LabelTone::muted));
    layout->addLayout(texts, 1);
    QPushButton* remove =
        keyedButton(this, ButtonKind::text, actionRemoveText(l10n), QStringLiteral("remove-device-") + device.keyHex());
    // The visible text is the same in every row, so the device name is added for screen readers to
    // tell the buttons apart.
    remove->setAccessibleName(actionRemoveText(l10n) + QLatin1Char(' ') + device.name);
    connect(remove, &QPushButton::clicked, this, [this] { detach(confirmRemove(), QStringLiteral("device removal")); });
    layout->addWidget(remove);
}

QCoro::Task<> DeviceRow::confirmRemove() {
    QPointer self = this;
    const AppLocalizations& l10n = L10nContext::l10n(this);
    auto asking = confirmAction(this, {.title = l10n.removeDeviceTitle(m_device.name),
                                       .body = l10n.removeDeviceBody(),
                                       .confirmLabel = actionRemoveText(l10n),
                                       .cancelLabel = l10n.cancel(),
                                       .icon = AppIcon::remove,
                                       .destructive = true,
                                       .confirmKey = QStringLiteral("remove-device-confirm"),
                                       .cancelKey = QStringLiteral("remove-device-cancel")});
    const bool confirmed = co_await std::move(asking);
    // The row can be deleted while the dialog is open, since DevicesPage replaces its body when
    // the shown state changes. self is therefore tested before m_device or m_onRemove is touched.
    if (!self || !confirmed) co_return;
    if (m_onRemove) m_onRemove(m_device.keyHex());
}

}  // namespace vorblen
