// The notification-area icon as the window channel uses it: shown with a tooltip and a menu of
// two labelled items (open, a separator, quit), an information balloon, hidden again. The
// channel cuts the texts to their limits before they get here. QtTrayBackend is the real one,
// over QSystemTrayIcon; where the desktop has no notification area it is not available. Main
// thread.
#pragma once

#include <QObject>
#include <QString>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace vorblen::runner {

class TrayBackend : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual bool isAvailable() const = 0;
    // Adds the icon, or updates the one already shown.
    virtual void show(const QString& tooltip, const QString& openLabel, const QString& quitLabel) = 0;
    virtual void showBalloon(const QString& title, const QString& text) = 0;
    virtual void hide() = 0;

Q_SIGNALS:
    void activated();  // a left click or double click on the icon
    void openChosen();
    void quitChosen();
};

class QtTrayBackend : public TrayBackend {
    Q_OBJECT
public:
    explicit QtTrayBackend(QObject* parent = nullptr);
    ~QtTrayBackend() override;

    bool isAvailable() const override;
    void show(const QString& tooltip, const QString& openLabel, const QString& quitLabel) override;
    void showBalloon(const QString& title, const QString& text) override;
    void hide() override;

private:
    std::unique_ptr<QMenu> m_menu;
    QAction* m_open = nullptr;
    QAction* m_quit = nullptr;
    QSystemTrayIcon* m_icon = nullptr;
};

}  // namespace vorblen::runner
