/*
 * Explains the current connection to the host: its route, whether that route is new, the facts
 * known about it, and a retry button when it is broken. Signals from the device controller and
 * from RouteSeen both lead to follow(), which takes a fresh route snapshot and hands it to
 * render() with the device state. render() joins everything visible into one key and rebuilds the
 * body only when that key changes. The ticket row is filled in later: hasTicket() starts a read in
 * the background, and its answer comes back through render(). Leaving the page records a fresh
 * route as seen.
 */
#include "app/features/device/route_details_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/chat/device_controller.h"
#include "app/core/async/detach.h"
#include "app/device/remote_link.h"
#include "app/features/device/chat_source.h"
#include "app/features/device/device_pages.h"
#include "app/features/device/device_widgets.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"
#include "app/ui/surface_card.h"
#include "app/ui/touch_look.h"

namespace vorblen {

namespace {

// Reports whether a ticket is stored, not its content. The callback runs only if the page still
// exists after the await, so it may use the page without checking again. The link is a plain
// pointer and must outlive the read.
QCoro::Task<> readTicket(QPointer<RouteDetailsPage> page, RemoteLink* link, QString hostKey,
                         std::function<void(bool)> done) {
    bool stored = false;
    try {
        auto reading = link->ticket(hostKey);
        stored = (co_await std::move(reading)).has_value();
    } catch (...) {
        stored = false;  // a store that cannot be read holds no ticket we could use
    }
    if (page) done(stored);
}

// Filled by position, so the order of the fields matters to the initializers in render(). An empty
// key leaves the widgets without object names.
struct FactRow {
    AppIcon icon;
    QString label;
    QString value;
    QString key;
    bool selectable = false;
};

QWidget* factRow(QWidget* parent, const FactRow& fact) {
    const AppTheme& theme = appThemeOf(parent);
    auto* row = new QWidget(parent);
    if (!fact.key.isEmpty()) row->setObjectName(fact.key);
    // Label and value are joined so that a screen reader gets the whole fact from the row itself.
    row->setAccessibleName(fact.label + QStringLiteral(": ") + fact.value);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 10, 16, 10);
    layout->setSpacing(14);
    if (theme.sea) {
        layout->addWidget(new SeaTile(fact.icon, 30, false, row), 0, Qt::AlignTop);
    } else {
        auto* icon = new QLabel(row);
        icon->setPixmap(appIcon(fact.icon, theme.onSurfaceVariant, 20, row->devicePixelRatioF()));
        layout->addWidget(icon, 0, Qt::AlignTop);
    }
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(inkLabel(row, fact.label, theme.text.bodyMedium));
    QLabel* value = inkLabel(row, fact.value, theme.text.bodySmall, Ink::muted);
    if (theme.sea) applyTextStyle(value, theme, theme.text.bodySmall, theme.sea->muted);
    if (fact.selectable) value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The value label gets a name of its own next to the row's, for example "route-latency-value"
    // inside "route-latency".
    if (!fact.key.isEmpty()) value->setObjectName(fact.key + QStringLiteral("-value"));
    texts->addWidget(value);
    layout->addLayout(texts, 1);
    return row;
}

// The plain surface needs the inner widget reparented and added to its body, while SeaGlass takes
// it in the constructor. Name and accessible name are set on whichever surface was made, so
// lookups work the same in both themes.
QWidget* card(QWidget* parent, QWidget* inner, const QString& key, const QString& name) {
    QWidget* made = nullptr;
    if (appThemeOf(parent).sea) {
        made = new SeaGlass(inner, QMargins(0, 4, 0, 4), parent);
    } else {
        auto* surface = new SurfaceCard({}, parent);
        inner->setParent(surface);
        surface->body()->addWidget(inner);
        made = surface;
    }
    made->setObjectName(key);
    made->setAccessibleName(name);
    return made;
}

}  // namespace

// The page gets the context as its parent at construction, before it is pushed, because its
// constructor already reads texts from that parent and looks up the chat source. The leave
// callback holds a guarded pointer, as the page may be destroyed before it runs.
void openRouteDetails(QWidget* context, AppScope& scope) {
    auto* page = new RouteDetailsPage(scope, context);
    QPointer<RouteDetailsPage> leaving(page);
    pushPage(context, ChatSource::keep(context, page), [leaving] {
        if (leaving) leaving->leave();
    });
}

RouteDetailsPage::RouteDetailsPage(AppScope& scope, QWidget* parent) : QWidget(parent), m_scope(scope) {
    setObjectName(QStringLiteral("route-details"));
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    setAccessibleName(l10n.routeDetailsTitle());
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* content = new QWidget(this);
    m_column = new QVBoxLayout(content);
    m_column->setContentsMargins(0, 0, 0, 0);
    QPointer<QWidget> self(this);
    outer->addWidget(namedSubPage({.title = l10n.routeDetailsTitle(),
                                   .children = {content},
                                   .onBack =
                                       [self] {
                                           if (self) popPage(self);
                                       }},
                                  this));
    // A second trigger besides the device controller. It stays connected for the page's whole
    // life, while follow() exchanges the controller's connection.
    connect(&scope.read(routeSeenProvider), &RouteSeen::changed, this, &RouteDetailsPage::follow);
    follow();
}

// Looks up the controller anew on each call and moves the subscription when it has changed. The
// route snapshot is also taken afresh, so state and route are drawn as of the same moment.
void RouteDetailsPage::follow() {
    DeviceController& controller = ChatSource::of(this).read(m_scope);
    if (m_watched != &controller) {
        // Names the old controller as sender, so only its connections to this page are cut and the
        // one from RouteSeen survives.
        if (m_watched) disconnect(m_watched, nullptr, this, nullptr);
        m_watched = &controller;
        connect(&controller, &DeviceController::changed, this, &RouteDetailsPage::follow);
    }
    render(controller.state(), watchRoute(this, m_scope));
}

// Recording the address waits until the user leaves, so that opening the page does not itself take
// away the notice about the changed route. A route that is not fresh needs no new record.
void RouteDetailsPage::leave() {
    if (m_snapshot.fresh) m_scope.read(routeSeenProvider).set(m_snapshot.address);
}

// Starts at most one read per host in a row. The entry without an answer is stored before the read
// begins, so renders that happen meanwhile return at the first line and do not start another.
void RouteDetailsPage::hasTicket(const QString& hostKey) {
    if (m_ticket && m_ticket->hostKey == hostKey) return;
    m_ticket = TicketCheck{hostKey, std::nullopt};
    QPointer<RouteDetailsPage> self(this);
    detach(readTicket(self, &m_scope.read(remoteLinkProvider), hostKey,
                      [self, hostKey](bool stored) {
                          // Drops a late answer for another host. If the link moves from host A to
                          // host B while A is being read, m_ticket already names B, and A's result
                          // must not appear in B's row.
                          if (!self->m_ticket || self->m_ticket->hostKey != hostKey) return;
                          self->m_ticket->answer = stored;
                          // Redraws with the last state and snapshot, since no controller signal
                          // announces the answer.
                          self->render(self->m_state, self->m_snapshot);
                      }),
           QStringLiteral("remote ticket"));
}

void RouteDetailsPage::render(const DeviceState& state, const RouteSnapshot& snapshot) {
    // Kept for the redraw after the ticket read. On that path both arguments are these very
    // members, so they must not be cleared before the assignment.
    m_state = state;
    m_snapshot = snapshot;
    // Must come before the key is built, because the ticket's answer is part of it. An answer that
    // arrives at once calls render() from inside this line; the outer call then finds its key
    // already shown and stops.
    if (state.link && snapshot.state == RouteState::connected) hasTicket(state.link->hostKey);
    // What the page shows; a streamed chunk changes none of it and rebuilds nothing.
    const std::optional<double> speed = newestSpeed(state);
    // A value drawn below has to be in this key, or its change would not reach the screen. Speed
    // is rounded as in its row, so 41.21 and 41.24 both give "41.2" and cause no rebuild. A
    // pending ticket is "-", apart from the "0" and "1" of an answer. The separator keeps
    // neighbouring texts from running together: "a", "bc" and "ab", "c" give different keys.
    const QString key =
        QStringList{QString::number(static_cast<int>(snapshot.state)),
                    QString::number(snapshot.layers),
                    QString::number(snapshot.fresh),
                    QString::number(static_cast<int>(snapshot.network)),
                    snapshot.labels.host,
                    snapshot.latencyMs ? QString::number(*snapshot.latencyMs) : QString(),
                    snapshot.address.value_or(QString()),
                    snapshot.problem ? QString::number(static_cast<int>(*snapshot.problem)) : QString(),
                    state.info && state.info->model ? *state.info->model : QString(),
                    speed ? QString::number(*speed, 'f', 1) : QString(),
                    state.link ? state.link->hostKey : QString(),
                    m_ticket && m_ticket->answer ? QString::number(*m_ticket->answer) : QStringLiteral("-")}
            .join(QChar(0x1f));
    if (key == m_shownKey) return;
    m_shownKey = key;
    // Deletion is deferred because the retry button lives in this body: its click can change the
    // controller's state and lead here while the button's own signal is still being delivered.
    if (m_body) {
        m_body->hide();
        m_body->setParent(nullptr);
        m_body->deleteLater();
    }
    const AppTheme& theme = appThemeOf(this);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    QWidget* content = m_column->parentWidget();
    m_body = new QWidget(content);
    auto* body = new QVBoxLayout(m_body);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(12);
    m_column->addWidget(m_body);
    // Both parts are optional. The route drawing gets empty strings for missing ones, while the
    // plain theme leaves their labels out.
    const auto [headline, next] = snapshot.reason(l10n);

    if (theme.sea) {
        body->addWidget(new ConnectionRoute({.state = snapshot.state,
                                             .labels = snapshot.labels,
                                             .network = snapshot.network,
                                             .layers = snapshot.layers,
                                             .lit = snapshot.fresh,
                                             .title = headline.value_or(QString()),
                                             .detail = next.value_or(QString()),
                                             .key = QStringLiteral("route-card")},
                                            m_body));
    }
    if (snapshot.fresh) {
        auto* inner = new QWidget(m_body);
        auto* row = new QHBoxLayout(inner);
        row->setContentsMargins(16, 12, 16, 12);
        row->setSpacing(10);
        auto* dot = new QWidget(inner);
        // Half of the 8 pixel side is the 4 pixel radius used below, which makes the square a
        // round dot: filled in the sea theme, an outline otherwise.
        dot->setFixedSize(8, 8);
        if (theme.sea) {
            dot->setStyleSheet(
                QStringLiteral("background: %1; border-radius: 4px;").arg(theme.colors.highlight.name()));
        } else {
            dot->setStyleSheet(
                QStringLiteral("border: 1px solid %1; border-radius: 4px;").arg(theme.colors.highlight.name()));
        }
        row->addWidget(dot, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(inkLabel(inner, l10n.routeChangedTitle(), theme.text.bodyMedium.withWeight(600)));
        texts->addWidget(inkLabel(inner, l10n.routeChangedBody(), theme.text.bodySmall, Ink::muted));
        row->addLayout(texts, 1);
        body->addWidget(card(m_body, inner, QStringLiteral("route-changed"), l10n.routeChangedTitle()));
    }
    // The facts describe a live connection, so the card and its note are left out in every other
    // state. Encryption is added without a condition, so the list has at least one row; the others
    // depend on their value being known.
    if (snapshot.state == RouteState::connected) {
        std::vector<FactRow> facts;
        facts.push_back({AppIcon::lock, l10n.routeEncryptionLabel(),
                         snapshot.layers < 3 ? l10n.routeEncryption2() : l10n.routeEncryption3(),
                         QStringLiteral("route-encryption")});
        // A measured 0 ms is shown as 1 ms. Without a measurement there is no row at all.
        if (snapshot.latencyMs) {
            facts.push_back({AppIcon::refresh, l10n.routeLatency(),
                             l10n.msValue(std::max<qint64>(1, *snapshot.latencyMs)), QStringLiteral("route-latency")});
        }
        if (state.info && state.info->model) {
            facts.push_back(
                {AppIcon::settings, l10n.routeModelsLabel(), *state.info->model, QStringLiteral("route-model")});
        }
        // Formatted to one decimal, the same precision the key uses, so the row cannot lag behind
        // a change that would be visible.
        if (const auto speed = newestSpeed(state)) {
            facts.push_back({AppIcon::chat, l10n.statSpeed(),
                             QString::number(*speed, 'f', 1) + QStringLiteral(" tok/s"),
                             QStringLiteral("route-speed")});
        }
        if (snapshot.address) {
            facts.push_back(
                {AppIcon::globe, l10n.routeAddressLabel(), *snapshot.address, QStringLiteral("route-address"), true});
        }
        // Shows an ellipsis until the read answers. A read that failed arrives as false and
        // therefore gives the same text as a missing ticket.
        if (state.link) {
            QString answer = QStringLiteral("…");
            if (m_ticket && m_ticket->answer) answer = *m_ticket->answer ? l10n.routeTicketYes() : l10n.routeTicketNo();
            facts.push_back({AppIcon::key, l10n.routeTicket(), answer, QStringLiteral("route-ticket")});
        }
        auto* inner = new QWidget(m_body);
        auto* rows = new QVBoxLayout(inner);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(0);
        for (size_t i = 0; i < facts.size(); ++i) {
            // Dividers go between rows and not before the first, so four facts get three.
            if (i > 0) rows->addWidget(thinDivider(inner, 16));
            rows->addWidget(factRow(inner, facts[i]));
        }
        body->addWidget(card(m_body, inner, QStringLiteral("route-facts"), l10n.routeDetailsTitle()));
        QLabel* note =
            inkLabel(m_body, snapshot.network == RouteNetwork::outside ? l10n.routeOutsideNote() : l10n.routeHomeNote(),
                     theme.text.bodySmall, Ink::muted);
        note->setObjectName(QStringLiteral("route-note"));
        note->setContentsMargins(8, 0, 8, 0);
        body->addWidget(note);
    }
    if (snapshot.state == RouteState::broken) {
        // The sea theme already has the reason inside its route drawing above, so only the plain
        // theme needs it as text. The second line appears only together with a headline.
        if (!theme.sea && headline) {
            body->addWidget(inkLabel(m_body, *headline, theme.text.titleSmall));
            if (next) body->addWidget(inkLabel(m_body, *next, theme.text.bodyMedium, Ink::muted));
        }
        QPushButton* retry =
            pageButton(m_body, ButtonKind::filled, l10n.retry(), QStringLiteral("route-retry"), AppIcon::refresh);
        QPointer<RouteDetailsPage> self(this);
        // The controller is looked up at the click, not when the button is built, so the retry
        // goes to the one that belongs to the page at that moment.
        connect(retry, &QPushButton::clicked, this, [self] {
            if (self) detach(ChatSource::of(self).read(self->m_scope).connect(), QStringLiteral("route retry"));
        });
        body->addWidget(retry, 0, Qt::AlignLeft);
    }
}

}  // namespace vorblen
