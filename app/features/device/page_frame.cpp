/*
 * Builds the frame of a sub-page, holds its first work back until it is on screen, and swaps its
 * body as chat states arrive. A page calls pageFrame first and fills the returned column; a
 * ChatFollower then hands each state to the page's render function, which can call renewBody to
 * replace what the last state drew. Widgets and helper objects are made with plain new and owned
 * through Qt parents, so they go when the page does.
 */
#include "app/features/device/page_frame.h"

#include <QEvent>
#include <QVBoxLayout>

#include "app/chat/device_controller.h"
#include "app/features/device/chat_source.h"
#include "app/features/device/device_pages.h"
#include "app/features/device/device_widgets.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_dialog.h"

namespace vorblen {

PageFrame pageFrame(QWidget* page, SeaSubPageSpec spec, int spacing) {
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* content = new QWidget(page);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    for (QWidget* child : spec.children) {
        child->setParent(content);
        column->addWidget(child);
    }
    spec.children = {content};
    if (!spec.onBack) {
        // The callback may be called after the page is gone; the guarded pointer is then null and
        // nothing is popped.
        QPointer<QWidget> self(page);
        spec.onBack = [self] {
            if (self) popPage(self);
        };
    }
    outer->addWidget(namedSubPage(std::move(spec), page));
    return {content, column};
}

namespace {

class FirstShow : public QObject {
public:
    FirstShow(QWidget* page, std::function<void()> work) : QObject(page), m_work(std::move(work)) {
        page->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Show || watched != parent()) return false;
        // The filter comes off before the work is queued, so a second show ahead of the event
        // loop's turn cannot queue it again.
        watched->removeEventFilter(this);
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Moved to a local, with deleteLater called first, because the work may delete the
                // page and this object with it.
                std::function<void()> work = std::move(m_work);
                deleteLater();
                if (work) work();
            },
            Qt::QueuedConnection);
        return false;
    }

private:
    std::function<void()> m_work;
};

}  // namespace

void onceShown(QWidget* page, std::function<void()> work) {
    new FirstShow(page, std::move(work));
}

QVBoxLayout* renewBody(QPointer<QWidget>& body, QWidget* parent, QVBoxLayout* column, int spacing) {
    if (body) {
        // Rebuilding can start from a signal of the old body's own child, so the body is only
        // detached here and deleted from the event loop.
        body->hide();
        body->setParent(nullptr);
        body->deleteLater();
    }
    body = new QWidget(parent);
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    column->addWidget(body);
    return layout;
}

ChatFollower::ChatFollower(QWidget* page, AppScope& scope, Render render)
    : QObject(page), m_page(page), m_scope(scope), m_render(std::move(render)) {
    // Renders inside the constructor, so whatever the render function uses must exist before the
    // follower is made.
    refresh();
}

DeviceController& ChatFollower::controller() const {
    return ChatSource::of(m_page).read(m_scope);
}

void ChatFollower::refresh() {
    DeviceController& chat = controller();
    // m_watched turns null when its controller is destroyed, so the old one is disconnected only
    // while it still exists.
    if (m_watched != &chat) {
        if (m_watched) disconnect(m_watched, nullptr, this, nullptr);
        m_watched = &chat;
        connect(&chat, &DeviceController::changed, this, &ChatFollower::refresh);
    }
    m_render(chat.state());
}

QCoro::Task<bool> confirmRemoval(QWidget* context, QString title, QString body, QString confirmLabel, QString keyPrefix,
                                 AppIcon icon) {
    auto asking = confirmAction(context, {.title = std::move(title),
                                          .body = std::move(body),
                                          .confirmLabel = std::move(confirmLabel),
                                          .cancelLabel = L10nContext::l10n(context).cancelButton(),
                                          .icon = icon,
                                          .destructive = true,
                                          .confirmKey = keyPrefix + QStringLiteral("-confirm"),
                                          .cancelKey = keyPrefix + QStringLiteral("-cancel")});
    co_return co_await std::move(asking);
}

}  // namespace vorblen
