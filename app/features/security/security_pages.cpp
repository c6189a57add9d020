/*
 * Supplies shared parts for the security pages: opening and closing them on a navigator stack, the
 * frame with title and back button, a divider line and an awaitable pause. A page passes itself to
 * securityPageFrame() and fills the layout it gets back, whichever of the two looks was built
 * around it.
 */
#include "app/features/security/security_pages.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/async/completer.h"
#include "app/l10n/app_localizations.h"
#include "app/l10n/toolkit_texts.h"
#include "app/ui/app_icons.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/navigator.h"
#include "app/ui/page_heading.h"
#include "app/ui/readable.h"
#include "app/ui/touch_look.h"

namespace vorblen {

SecurityPageLinks navigatorPageLinks() {
    SecurityPageLinks links;
    links.push = [](QWidget* context, const SecurityPageLinks::Build& build) {
        // Climbs from the calling widget to the nearest stack named "navigator", so a page opens
        // in the navigator its caller sits in; with none above, nothing is built.
        for (QWidget* each = context; each; each = each->parentWidget()) {
            auto* stack = qobject_cast<QStackedWidget*>(each);
            if (stack && stack->objectName() == QLatin1String("navigator")) {
                NavigatorKey{stack}.push(build(stack));
                return;
            }
        }
    };
    links.pop = [](QWidget* page) {
        auto* stack = page ? qobject_cast<QStackedWidget*>(page->parentWidget()) : nullptr;
        // Only the page on top may pop, so a late call from a covered page does not close the one
        // above it.
        if (stack && stack->currentWidget() == page) NavigatorKey{stack}.pop();
    };
    return links;
}

QVBoxLayout* securityPageFrame(QWidget* page, const QString& title, const QString& backKey,
                               std::function<void()> onBack, QWidget* action) {
    page->setAccessibleName(title);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // With a sea style set, SeaSubPage takes the title, action and back callback itself, so this
    // branch returns before the bar below is built.
    if (SeaStyle::of(page)) {
        auto* body = new QWidget;
        auto* list = new QVBoxLayout(body);
        list->setContentsMargins(0, 0, 0, 0);
        list->setSpacing(14);
        auto* sub =
            new SeaSubPage({.title = title, .children = {body}, .action = action, .onBack = std::move(onBack)}, page);
        // The tests and the keyboard find the back button by the page's own key.
        if (auto* back = sub->findChild<QWidget*>(QStringLiteral("sub-page-back"))) back->setObjectName(backKey);
        column->addWidget(sub);
        return list;
    }

    auto* bar = new QWidget(page);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(16, 12, 16, 8);
    barRow->setSpacing(8);
    auto* back = new QToolButton(bar);
    back->setObjectName(backKey);
    back->setAccessibleName(L10nContext::l10n(page).toolkitText(ToolkitLabel::back));
    back->setToolTip(back->accessibleName());
    back->setIcon(QIcon(appIcon(AppIcon::arrowBack, appThemeOf(page).onSurface, 20, page->devicePixelRatioF())));
    setButtonKind(back, ButtonKind::icon);
    // The page is the connection's context, so the callback is dropped with the page.
    QObject::connect(back, &QToolButton::clicked, page, std::move(onBack));
    barRow->addWidget(back);
    barRow->addWidget(new PageHeading(title, bar), 1);
    if (action) {
        action->setParent(bar);
        barRow->addWidget(action);
    }
    column->addWidget(bar);

    auto* scroll = new QScrollArea(page);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // Tab goes through the rows; the area itself takes no focus.
    scroll->setFocusPolicy(Qt::NoFocus);
    auto* body = new QWidget;
    auto* list = new QVBoxLayout(body);
    list->setContentsMargins(16, 4, 16, 24);
    list->setSpacing(14);
    // Readable sits between the scroll area and the body; callers add their rows to the inner
    // layout and never meet the wrapper.
    scroll->setWidget(new Readable(body, scroll));
    column->addWidget(scroll, 1);
    return list;
}

QWidget* securityDivider(QWidget* parent) {
    auto* line = new QWidget(parent);
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, appThemeOf(parent).colors.line);
    line->setPalette(palette);
    return line;
}

QCoro::Task<> pauseFor(TimerFactory factory, std::chrono::milliseconds delay) {
    Completer<void> done;
    // The unique pointer keeps the timer alive in the coroutine's frame across the wait, and the
    // callback's copy of done completes the future awaited here.
    std::unique_ptr<SeamTimer> timer = factory([done]() mutable { done.complete(); });
    timer->start(delay, false);
    co_await done.future();
}

}  // namespace vorblen
