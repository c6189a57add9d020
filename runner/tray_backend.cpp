/*
 * Shows a tray icon with a two-item menu and turns clicks on either into the base class's signals.
 * The constructor builds menu, icon and connections once, with blank labels. show() then fills in
 * the texts and makes the icon visible, so calling it again only updates them.
 */
#include "runner/tray_backend.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include "app/ui/brand_mark.h"

namespace vorblen::runner {

QtTrayBackend::QtTrayBackend(QObject* parent) : TrayBackend(parent), m_menu(std::make_unique<QMenu>()) {
    m_open = m_menu->addAction(QString());
    m_menu->setDefaultAction(m_open);
    m_menu->addSeparator();
    m_quit = m_menu->addAction(QString());
    m_icon = new QSystemTrayIcon(brandMarkIcon(), this);
    // setContextMenu() takes no ownership, so the menu has to outlive the icon.
    m_icon->setContextMenu(m_menu.get());
    connect(m_open, &QAction::triggered, this, &TrayBackend::openChosen);
    connect(m_quit, &QAction::triggered, this, &TrayBackend::quitChosen);
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) Q_EMIT activated();
    });
}

// Left to its parent, the icon would be deleted in the QObject destructor, which runs after the
// member m_menu is already gone.
QtTrayBackend::~QtTrayBackend() {
    delete m_icon;  // before the menu it shows
}

bool QtTrayBackend::isAvailable() const {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void QtTrayBackend::show(const QString& tooltip, const QString& openLabel, const QString& quitLabel) {
    m_icon->setToolTip(tooltip);
    m_open->setText(openLabel);
    m_quit->setText(quitLabel);
    m_icon->show();
}

void QtTrayBackend::showBalloon(const QString& title, const QString& text) {
    m_icon->showMessage(title, text, QSystemTrayIcon::Information);
}

void QtTrayBackend::hide() {
    m_icon->hide();
}

}  // namespace vorblen::runner
