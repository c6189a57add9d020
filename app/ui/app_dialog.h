// Dialogs as overlays inside the window: showAppDialog puts a dimming barrier over the context's
// overlay host (the navigator, or the window when there is none) with the dialog built for it in
// the middle, and completes with the value the dialog is closed with, or none when it is dismissed
// (a click on the barrier, Escape) or its host goes away. No nested event loop: the caller awaits.
//
// AppDialog is the standard frame: icon, tone, title, body, optional content, a row of
// DialogAction buttons, a width. Main thread.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "app/core/async/completer.h"

namespace vorblen {

// One open dialog: its barrier, the page on it, and the way to close it. Owned by the barrier.
class DialogRoute : public QObject {
    Q_OBJECT
public:
    // Closes the dialog with the value. Later closes are ignored.
    void pop(QVariant value = {});
    // Closes the dialog without a value.
    void dismiss();
    bool isOpen() const { return !m_closed; }
    // The widget the route's page is built for: the barrier, child of the overlay host.
    QWidget* barrier() const;

    ~DialogRoute() override;

private:
    friend QCoro::Task<std::optional<QVariant>> showAppDialog(QWidget*, std::function<QWidget*(DialogRoute&)>, bool);
    DialogRoute(QWidget* barrier, Completer<std::optional<QVariant>> outcome);
    void finish(std::optional<QVariant> value);
    void removeBarrier();

    Completer<std::optional<QVariant>> m_outcome;
    bool m_closed = false;
};

using DialogBuilder = std::function<QWidget*(DialogRoute& route)>;

// The builder's widget becomes the page, centred on the barrier, and stays centred when its size
// hint changes. With dismissible off, the barrier and Escape do nothing.
QCoro::Task<std::optional<QVariant>> showAppDialog(QWidget* context, DialogBuilder builder, bool dismissible = true);

// Marks a widget as the place dialogs opened from below it cover.
void setOverlayHost(QWidget* host);

enum class DialogTone { normal, danger };

struct DialogAction {
    QString label;
    std::function<void()> onPressed;  // empty: the button is disabled
    bool primary = false;
    bool destructive = false;
    QString key;  // the button's objectName
};

struct AppDialogSpec {
    QString icon;  // a short glyph drawn in the icon disc
    DialogTone tone = DialogTone::normal;
    QString title;
    QString body;
    QWidget* content = nullptr;  // placed under the body; the dialog takes it
    std::vector<DialogAction> actions;
    int width = 440;
    QString key;  // the dialog's objectName
};

class AppDialog : public QWidget {
    Q_OBJECT
public:
    AppDialog(AppDialogSpec spec, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    AppDialogSpec m_spec;
};

}  // namespace vorblen
