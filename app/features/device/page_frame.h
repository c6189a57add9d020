// What the device's sub-pages share: the frame (the kit's sub-page filling the page, with a
// column for the rows built before them, so that Tab meets the title bar first), a body rebuilt
// on each change, the watch on the nearest chat source's controller, and the danger question
// before something is removed. Main thread.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

#include "app/chat/device_state.h"
#include "app/core/app_scope.h"
#include "app/ui/app_icons.h"
#include "app/ui/touch_look.h"

class QVBoxLayout;
class QWidget;

namespace vorblen {

class DeviceController;

struct PageFrame {
    QWidget* content = nullptr;  // the parent of the rows
    QVBoxLayout* column = nullptr;
};

// The sub page's own children come first in the column; without an onBack the back button closes
// the page.
PageFrame pageFrame(QWidget* page, SeaSubPageSpec spec, int spacing = 12);

// Runs `work` once, queued after the page's first show (so that the page paints first), unless
// the page is gone by then.
void onceShown(QWidget* page, std::function<void()> work);

// A fresh body at the end of `column` in place of `body` (hidden at once, deleted later).
QVBoxLayout* renewBody(QPointer<QWidget>& body, QWidget* parent, QVBoxLayout* column, int spacing);

// Calls `render` with the state of the page's chat controller now and after each change, finding
// that controller again each time (the page may have moved under another source).
class ChatFollower : public QObject {
public:
    using Render = std::function<void(const DeviceState&)>;
    ChatFollower(QWidget* page, AppScope& scope, Render render);
    DeviceController& controller() const;
    void refresh();

private:
    QWidget* m_page;
    AppScope& m_scope;
    Render m_render;
    QPointer<DeviceController> m_watched;
};

// The danger-toned confirmation with "<prefix>-confirm" and "<prefix>-cancel" buttons.
QCoro::Task<bool> confirmRemoval(QWidget* context, QString title, QString body, QString confirmLabel, QString keyPrefix,
                                 AppIcon icon = AppIcon::remove);

}  // namespace vorblen
