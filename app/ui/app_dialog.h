// Dialogs as overlays inside the window: showAppDialog puts a dimming, blurring barrier over the
// context's overlay host (the navigator, or the window when there is none) with the dialog built
// for it in the middle, and completes with the value the dialog is closed with, or none when it is
// dismissed (a click on the barrier, Escape) or its host goes away. No nested event loop: the
// caller awaits. Focus moves into the dialog, Tab cycles inside it, and focus returns to the
// widget that had it when the dialog closes. A second dialog stacks above the first.
//
// AppDialog is the standard frame: icon, tone, title, body, optional content, a wrapping row of
// DialogAction buttons, a width. confirmAction and askText are the two ready-made questions.
// Main thread.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "app/core/async/completer.h"
#include "app/ui/app_icons.h"

class QPainter;
class QPixmap;
class QScrollArea;

namespace vorblen {

// Where a route's page sits: a dialog in the middle over a blurred backdrop, a bottom sheet at the
// bottom edge (at most 80 % of the height) over the plain dimming, a popover where its builder put
// it over an invisible barrier.
enum class OverlayPlacement { centred, bottom, free };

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
    friend QCoro::Task<std::optional<QVariant>> showOverlayRoute(QWidget*, std::function<QWidget*(DialogRoute&)>, bool,
                                                                 OverlayPlacement);
    DialogRoute(QWidget* barrier, Completer<std::optional<QVariant>> outcome, QWidget* opener);
    void finish(std::optional<QVariant> value);
    void removeBarrier();

    Completer<std::optional<QVariant>> m_outcome;
    QPointer<QWidget> m_opener;
    bool m_closed = false;
};

using DialogBuilder = std::function<QWidget*(DialogRoute& route)>;

// The route of dialogs and sheets. With dismissible off, the barrier and Escape do nothing.
QCoro::Task<std::optional<QVariant>> showOverlayRoute(QWidget* context, DialogBuilder builder, bool dismissible,
                                                      OverlayPlacement placement);

// The builder's widget becomes the page, centred on the barrier, and stays centred when its size
// hint changes. With dismissible off, the barrier and Escape do nothing.
QCoro::Task<std::optional<QVariant>> showAppDialog(QWidget* context, DialogBuilder builder, bool dismissible = true);

// Marks a widget as the place dialogs, sheets and toasts opened from below it cover.
void setOverlayHost(QWidget* host);
// The overlay host for a context: the nearest marked ancestor, else the window; null without one.
QWidget* overlayHostOf(QWidget* context);

enum class DialogTone { normal, danger };

struct AppTheme;

// For a page of showAppDialog that is not an AppDialog: the barrier draws the card's shadow under
// it, and it paints its card and icon as AppDialog does.
void markDialogCard(QWidget* page);
void paintDialogCard(QPainter& painter, const QRect& rect, const AppTheme& theme);
// The 40 px rounded disc behind a dialog's icon.
QPixmap dialogIconDisc(const AppTheme& theme, AppIcon icon, bool danger, qreal devicePixelRatio);

struct DialogAction {
    QString label{};
    std::function<void()> onPressed{};  // empty: the button is disabled
    bool primary = false;
    bool destructive = false;
    QString key{};  // the button's objectName
};

struct AppDialogSpec {
    AppIcon icon = AppIcon::info;
    DialogTone tone = DialogTone::normal;
    QString title{};
    QString body{};
    QWidget* content = nullptr;  // placed under the body; the dialog takes it
    std::vector<DialogAction> actions;
    int width = 440;
    QString key{};  // the dialog's objectName
};

class AppDialog : public QWidget {
    Q_OBJECT
public:
    AppDialog(AppDialogSpec spec, QWidget* parent = nullptr);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

    // The action buttons, in the order they are given.
    const std::vector<QPointer<QWidget>>& actionButtons() const { return m_buttons; }
    // Re-evaluates whether an action can be pressed (the prompt's confirm follows its text).
    void setActionEnabled(int index, bool enabled);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void applyTheme();

    AppDialogSpec m_spec;
    QWidget* m_upper;
    QScrollArea* m_scroll;
    QWidget* m_lower;
    std::vector<QPointer<QWidget>> m_buttons;
};

// A yes or no question. Empty labels: cancelLabel falls back to the message table's cancelButton.
struct ConfirmSpec {
    QString title{};
    QString body{};
    QString confirmLabel{};
    QString cancelLabel{};
    AppIcon icon = AppIcon::help;
    bool destructive = false;
    QString confirmKey{};
    QString cancelKey{};
};

// True only for the confirm button; the cancel button and every dismissal answer false.
QCoro::Task<bool> confirmAction(QWidget* context, ConfirmSpec spec);

struct AskTextSpec {
    QString title{};
    QString confirmLabel{};
    QString cancelLabel{};  // empty: cancelButton
    AppIcon icon = AppIcon::edit;
    QString initial{};
    QString hint{};
    QString helper{};
    int maxLines = 1;
    std::optional<int> maxLength{};
    bool allowEmpty = false;
    // The text as typed; an answer is the error shown under the field, none accepts the text.
    std::function<std::optional<QString>(const QString&)> validate{};
    QString key{};  // the dialog's objectName; the field is "<key>-field"
};

// The text exactly as typed (not trimmed), or none when cancelled or dismissed.
QCoro::Task<std::optional<QString>> askText(QWidget* context, AskTextSpec spec);

}  // namespace vorblen
