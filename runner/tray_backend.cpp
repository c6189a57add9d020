#include "runner/tray_backend.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace vorblen::runner {

namespace {

// The product's mark, drawn at the sizes a notification area asks for.
QIcon trayIcon() {
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0x1f, 0x1f, 0x1f));
        painter.drawRoundedRect(QRectF(0, 0, size, size), size * 0.225, size * 0.225);
        painter.setBrush(Qt::white);
        const double inset = size * 0.28;
        painter.drawEllipse(QRectF(inset, inset, size - 2 * inset, size - 2 * inset));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace

QtTrayBackend::QtTrayBackend(QObject* parent) : TrayBackend(parent), m_menu(std::make_unique<QMenu>()) {
    m_open = m_menu->addAction(QString());
    m_menu->setDefaultAction(m_open);
    m_menu->addSeparator();
    m_quit = m_menu->addAction(QString());
    m_icon = new QSystemTrayIcon(trayIcon(), this);
    m_icon->setContextMenu(m_menu.get());
    connect(m_open, &QAction::triggered, this, &TrayBackend::openChosen);
    connect(m_quit, &QAction::triggered, this, &TrayBackend::quitChosen);
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) Q_EMIT activated();
    });
}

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
