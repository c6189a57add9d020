/*
 * Builds the settings views for a linked host: its address, key fingerprint, model and image
 * facts, with the actions that change the address or unpair. HostLinkSection listens to the
 * controller that ChatSource yields for its place in the widget tree, and rebuilds its body when
 * the shown facts differ. SeaHostCard is instead handed a state, a route and link facts, and
 * rebuilds on each render call. DeviceSettingsPage picks between SeaSettings and a column that
 * starts with HostLinkSection, depending on the theme. The address and unpair actions run as
 * detached coroutines that hold their widget by QPointer and test it again after each wait.
 */
#include "app/features/device/device_settings_page.h"

#include <QFontMetricsF>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "app/chat/device_controller.h"
#include "app/core/async/detach.h"
#include "app/device/proxy_controller.h"
#include "app/features/device/api_source_page.h"
#include "app/features/device/chat_source.h"
#include "app/features/device/device_pages.h"
#include "app/features/device/device_sections.h"
#include "app/features/device/device_widgets.h"
#include "app/features/device/local_model_page.h"
#include "app/features/device/memory_page.h"
#include "app/features/device/proxy_page.h"
#include "app/features/device/remote_page.h"
#include "app/l10n/app_localizations.h"
#include "app/l10n/toolkit_texts.h"
#include "app/pairing/pairing_code.h"
#include "app/phone/api_source_controller.h"
#include "app/phone/phone_engine.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"
#include "app/ui/motion.h"
#include "app/ui/readable.h"
#include "app/ui/section_label.h"
#include "app/ui/setting_rows.h"
#include "app/ui/status_banner.h"
#include "app/ui/surface_card.h"
#include "app/ui/toast.h"
#include "app/ui/touch_look.h"

namespace vorblen {

// The table is a function-local static handed out by reference, so it is built on the first call
// and what start-up code writes into it stays for later readers. Entries not named here begin as
// empty functions, which sectionOf tests for.
DevicePageSections& devicePageSections() {
    // This room's own pages are always there; the other screens' sections are set at start-up.
    static DevicePageSections links{
        .localModelPage = [](AppScope& scope, QWidget* parent) -> QWidget* {
            return new LocalModelPage(scope, parent);
        },
        .apiSourcePage = [](AppScope& scope, QWidget* parent) -> QWidget* { return new ApiSourcePage(scope, parent); },
    };
    return links;
}

// Decodes the hex key to raw bytes first, so that the words and the hex line are both derived from
// the same bytes. The words come first, then a line break, then the hex form. The view points into
// the byte array and must not outlive it.
QString hostFingerprint(const QString& hostKeyHex, bool simplifiedChinese) {
    const QByteArray bytes = QByteArray::fromHex(hostKeyHex.toLatin1());
    const std::string_view key(bytes.constData(), static_cast<size_t>(bytes.size()));
    return fingerprintWords(key, simplifiedChinese) + QLatin1Char('\n') + fingerprintHex(key);
}

// No value means the host is not running a model, and callers then leave the row out. A running
// host that gives no model name yields a string instead, so its row stays.
std::optional<QString> modelValue(const AppLocalizations& l10n, const HostInfo& info) {
    if (!info.running) return std::nullopt;
    QString value = info.model.value_or(QString());
    if (info.vision) value += QStringLiteral(" · ") + l10n.modelVision();
    return value;
}

// No value means the host reports no image model. Otherwise the parts are joined with a middle
// dot: model "m" at 1024 by 768 gives "m · 1024×768 · " followed by the steps text.
std::optional<QString> imageValue(const AppLocalizations& l10n, const HostInfo& info) {
    if (!info.image) return std::nullopt;
    const HostImageInfo& image = *info.image;
    return QStringList{image.model, QString::number(image.width) + QStringLiteral("×") + QString::number(image.height),
                       l10n.imageStepsShort(image.steps)}
        .join(QStringLiteral(" · "));
}

namespace {

// Looks the controller up anew on each call. The flows and click handlers below rely on this:
// after a wait or at a click they act on the controller that applies then, not on one remembered
// from earlier.
DeviceController& sourceController(const QWidget* context, AppScope& scope) {
    return ChatSource::of(context).read(scope);
}

// The dialog's answer goes to updateAddress, and a toast reports a refused address. The context
// must be alive on entry, because it is used before the first wait; after each wait it may be gone
// and is tested.
QCoro::Task<> changeAddressFlow(QPointer<QWidget> context, AppScope* scope) {
    DeviceController& controller = sourceController(context, *scope);
    // A copy, since the controller's state can change while the dialog is open. Without a link the
    // field starts out empty.
    const std::optional<HostLink> link = controller.state().link;
    const AppLocalizations& l10n = L10nContext::l10n(context);
    const QString start = link ? link->address : QString();
    auto asking = showAppDialog(context, [&l10n, start](DialogRoute& route) -> QWidget* {
        auto* content = new QWidget(route.barrier());
        auto* layout = new QVBoxLayout(content);
        layout->setContentsMargins(0, 0, 0, 0);
        const LabelledField field = labelledField(content, l10n.hostAddressLabel(), QStringLiteral("192.168.1.5:18251"),
                                                  AppIcon::globe, QStringLiteral("change-address-field"));
        field.field->setText(start);
        layout->addWidget(field.box);
        QPointer<QLineEdit> edit = field.field;
        // Return gives the same answer as the save button. The route is the connection's context
        // object, so the connection ends with the route that the handler refers to.
        QObject::connect(edit, &QLineEdit::returnPressed, &route, [&route, edit] { route.pop(edit->text()); });
        auto* dialog =
            new AppDialog({.icon = AppIcon::globe,
                           .title = l10n.changeAddress(),
                           .content = content,
                           .actions = {{.label = l10n.cancelButton(),
                                        .onPressed = [&route] { route.dismiss(); },
                                        .key = QStringLiteral("change-address-cancel")},
                                       {.label = l10n.save(),
                                        .onPressed = [&route, edit] { route.pop(edit ? edit->text() : QString()); },
                                        .primary = true,
                                        .key = QStringLiteral("change-address-save")}},
                           .width = 440,
                           .key = QStringLiteral("change-address-dialog")},
                          route.barrier());
        // Focus is set once the dialog has been built around the field, so typing can start at
        // once.
        edit->setFocus(Qt::OtherFocusReason);
        return dialog;
    });
    const std::optional<QVariant> answer = co_await std::move(asking);
    // Two ways to stop: no answer was given, or the widget was destroyed while the dialog was
    // open. In both cases the stored address is left as it was.
    if (!answer || !context) co_return;
    // The text is passed on as typed, with no trimming or check here; updateAddress decides, and
    // its false result is what brings up the toast.
    auto updating = sourceController(context, *scope).updateAddress(answer->toString());
    const bool taken = co_await std::move(updating);
    // The page may have closed during the update, and then there is nowhere to show the toast. The
    // texts are fetched again through the context that was just tested.
    if (!taken && context) showToast(context, L10nContext::l10n(context).problemBadAddress(), AppIcon::error);
}

// Asks first, then unpairs, then leaves the pages that were opened above the root. The pop comes
// after the wait, so the pages stay in place until the unpairing task has finished.
QCoro::Task<> unpairFlow(QPointer<QWidget> context, AppScope* scope) {
    const AppLocalizations& l10n = L10nContext::l10n(context);
    auto asking = confirmAction(context, {.title = l10n.unpairTitle(),
                                          .body = l10n.unpairBody(),
                                          .confirmLabel = l10n.unpair(),
                                          .cancelLabel = l10n.cancelButton(),
                                          .icon = AppIcon::link,
                                          .destructive = true,
                                          .confirmKey = QStringLiteral("unpair-confirm"),
                                          .cancelKey = QStringLiteral("unpair-cancel")});
    // The operands run left to right, so the context is tested after the dialog has closed.
    // Testing it first would miss a page destroyed while the question was open.
    if (!co_await std::move(asking) || !context) co_return;
    auto unpairing = sourceController(context, *scope).unpair();
    co_await std::move(unpairing);
    if (context) popToRoot(context);
}

// The widest of the five labels on one line, plus 12.
int labelColumnWidth(const QWidget* context) {
    const AppTheme& theme = appThemeOf(context);
    const AppLocalizations& l10n = L10nContext::l10n(context);
    const QFontMetricsF metrics(theme.fontFor(theme.text.bodyMedium));
    double widest = 0;
    // All five labels are measured even if the model or image row is absent, so the column keeps
    // its width when those rows come and go.
    for (const QString& label : {l10n.addressLabel(), l10n.hostFingerprintLabel(), l10n.modelLabel(),
                                 l10n.imageSection(), l10n.deviceNameLabel()}) {
        widest = std::max(widest, metrics.horizontalAdvance(label));
    }
    // Rounded up before the gap is added, since cutting off the fraction could leave the widest
    // label short of room: 83.2 becomes 84, plus 12 is 96.
    return static_cast<int>(std::ceil(widest)) + 12;
}

// An empty text stands for no memories, so the settings row shows no value rather than a zero. The
// text is also part of the key that decides whether HostLinkSection rebuilds.
QString memoryValue(const AppLocalizations& l10n, const DeviceState& state) {
    return state.memories.empty() ? QString() : l10n.memoryCount(static_cast<qint64>(state.memories.size()));
}

}  // namespace

void openMemoryPage(QWidget* context, AppScope& scope) {
    pushPage(context, ChatSource::keep(context, new MemoryPage(scope, context)));
}

namespace {

// Calling an empty std::function throws, so an unset entry gives null instead, and the page adds
// nothing for it.
QWidget* sectionOf(const DevicePageSections::Build& build, AppScope& scope, QWidget* parent) {
    return build ? build(scope, parent) : nullptr;
}

}  // namespace

// Returns without waiting for the dialog. The flow turns the widget into a QPointer and so notices
// when it goes away, but it holds the scope by plain address, so the scope has to outlive the
// flow.
void changeHostAddress(QWidget* context, AppScope& scope) {
    detach(changeAddressFlow(context, &scope), QStringLiteral("change address"));
}

// The same lifetime rule as changeHostAddress: the widget may go away during the flow, the scope
// may not.
void unpairHost(QWidget* context, AppScope& scope) {
    detach(unpairFlow(context, &scope), QStringLiteral("unpair"));
}

// ---- LinkRow ----

LinkRow::LinkRow(const QString& label, QWidget* value, int labelColumn, QWidget* parent)
    : QWidget(parent), m_value(value), m_labelColumn(labelColumn) {
    const AppTheme& theme = appThemeOf(parent);
    m_label = inkLabel(this, label, theme.text.bodyMedium, Ink::muted);
    // The column width was measured from the labels on one line, in the same bodyMedium style, so
    // wrapping is turned off to match.
    static_cast<QLabel*>(m_label)->setWordWrap(false);
    // The caller made the value under the card; from here the row owns it and it is destroyed with
    // the row.
    value->setParent(this);
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(16, 12, 16, 12);
    // No grid spacing is needed between the columns, because the label column already includes a
    // 12 pixel gap.
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(2);
    // A first arrangement from whatever width the row has now, at least 1, so that both widgets
    // are in the grid from the start. resizeEvent corrects it once the real width is known.
    arrange(std::max(1, width()));
}

void LinkRow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrange(width());
}

// Puts the value beside the label, or below it if the label column would take more than 38 percent
// of the inner width. With a column of 132 and margins of 16, a width of 400 leaves 368 and a
// limit of 139.84, so they sit side by side; a width of 360 leaves 328 and a limit of 124.64, so
// they stack.
void LinkRow::arrange(int width) {
    auto* grid = static_cast<QGridLayout*>(layout());
    const QMargins margins = grid->contentsMargins();
    const int available = width - margins.left() - margins.right();
    const bool stacked = m_labelColumn > 0.38 * available;
    // Most resizes do not change the form and end here. The count test lets the first call through
    // whatever m_stacked holds, because the grid is still empty then.
    if (stacked == m_stacked && grid->count() == 2) return;
    m_stacked = stacked;
    // Taking a widget out of a layout does not delete it. On the first call neither is in the grid
    // yet, and removal then does nothing.
    grid->removeWidget(m_label);
    grid->removeWidget(m_value);
    if (stacked) {
        // These two calls together lift the fixed width of the side-by-side form. The first raises
        // both minimum and maximum, so the minimum has to be reset after it; in the other order
        // the label would demand an enormous width.
        m_label->setFixedWidth(QWIDGETSIZE_MAX);
        m_label->setMinimumWidth(0);
        grid->addWidget(m_label, 0, 0);
        grid->addWidget(m_value, 1, 0);
        // The grid remembers column 1 after its widget has moved, so its stretch is cleared;
        // otherwise the empty column would still claim part of the width.
        grid->setColumnStretch(1, 0);
        grid->setColumnStretch(0, 1);
    } else {
        m_label->setFixedWidth(m_labelColumn);
        // Keeps the label level with the first line of a taller value, such as the two-line
        // fingerprint.
        grid->addWidget(m_label, 0, 0, Qt::AlignTop);
        grid->addWidget(m_value, 0, 1);
        grid->setColumnStretch(0, 0);
        grid->setColumnStretch(1, 1);
    }
    // The stacked form needs more height, so the surrounding layout is told to ask for the size
    // again.
    updateGeometry();
}

// ---- HostLinkSection ----

HostLinkSection::HostLinkSection(AppScope& scope, QWidget* parent) : QWidget(parent), m_scope(scope) {
    setObjectName(QStringLiteral("host-link-section"));
    setAccessibleName(L10nContext::l10n(parent).hostLabel());
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    // Comes last because render adds its body to m_column.
    follow();
}

// Runs once from the constructor and then on each change signal, looking the controller up every
// time. If it is another one, the old connections to this section are dropped before the new one
// is made. Without the comparison each signal would add a further connection, and the calls would
// multiply.
void HostLinkSection::follow() {
    DeviceController& controller = sourceController(this, m_scope);
    if (m_watched != &controller) {
        if (m_watched) disconnect(m_watched, nullptr, this, nullptr);
        m_watched = &controller;
        connect(&controller, &DeviceController::changed, this, &HostLinkSection::follow);
    }
    render(controller.state());
}

void HostLinkSection::render(const DeviceState& state) {
    const AppLocalizations& l10n = L10nContext::l10n(this);
    const bool chinese = L10nContext::simplifiedChinese(this);
    // What the section shows; a state that changes none of it keeps the widgets (and focus).
    QStringList parts;
    if (state.link) {
        // The \x02 mark tells "no row" from "a row with empty text": a stopped model gives the
        // mark, a running one without a name gives an empty string. The language flag belongs here
        // because the fingerprint words depend on it. Whatever the section newly shows from the
        // state must be added to this list, or its changes will not appear.
        parts << state.link->address << state.link->hostKey << state.link->deviceName
              << (state.info ? modelValue(l10n, *state.info).value_or(QStringLiteral("\x02")) : QString())
              << (state.info ? imageValue(l10n, *state.info).value_or(QStringLiteral("\x02")) : QString())
              << QString::number(state.liveText) << QString::number(state.webAccess) << memoryValue(l10n, state)
              << QString::number(chinese);
    }
    // The separator keeps neighbouring parts apart, so that "ab", "c" and "a", "bc" give different
    // keys.
    const QString key = parts.join(QChar(0x1f));
    if (key == m_shownKey) return;
    m_shownKey = key;
    // The old body leaves the screen and the column at once but is deleted later, since a control
    // inside it may still be handling the click that led here.
    if (m_body) {
        m_body->hide();
        m_body->setParent(nullptr);
        m_body->deleteLater();
        m_body = nullptr;
    }
    setVisible(state.link.has_value());
    if (!state.link) return;

    m_body = new QWidget(this);
    auto* body = new QVBoxLayout(m_body);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(12);
    m_column->addWidget(m_body);
    body->addWidget(new SectionLabel(l10n.hostLabel(), QMargins(4, 8, 4, 2), m_body));

    auto* card = new SurfaceCard({}, m_body);
    // One width for the whole card, so the values of all rows line up.
    const int labelColumn = labelColumnWidth(this);
    std::vector<std::pair<QString, QWidget*>> rows;
    rows.emplace_back(l10n.addressLabel(),
                      selectableValue(card, state.link->address, QStringLiteral("host-address-value")));
    rows.emplace_back(l10n.hostFingerprintLabel(), selectableValue(card, hostFingerprint(state.link->hostKey, chinese),
                                                                   QStringLiteral("host-fingerprint")));
    // A link can exist before any host info does; the card then has just the address, fingerprint
    // and device name rows.
    if (state.info) {
        if (auto model = modelValue(l10n, *state.info)) {
            rows.emplace_back(l10n.modelLabel(), selectableValue(card, *model, QStringLiteral("host-model")));
        }
        if (auto image = imageValue(l10n, *state.info)) {
            rows.emplace_back(l10n.imageSection(), selectableValue(card, *image, QStringLiteral("host-image")));
        }
    }
    rows.emplace_back(l10n.deviceNameLabel(),
                      selectableValue(card, state.link->deviceName, QStringLiteral("host-device-name")));
    // The rows are collected first so that dividers fall only between rows that exist: three rows
    // get two dividers, five get four.
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) card->body()->addWidget(thinDivider(card));
        card->body()->addWidget(new LinkRow(rows[i].first, rows[i].second, labelColumn, card));
    }
    auto* actions = new QHBoxLayout;
    actions->setContentsMargins(8, 4, 8, 8);
    QPushButton* change = pageButton(card, ButtonKind::text, l10n.changeAddress(), QStringLiteral("change-address"));
    QPushButton* unpair = pageButton(card, ButtonKind::text, l10n.unpair(), QStringLiteral("unpair"));
    connect(change, &QPushButton::clicked, this, [this] { changeHostAddress(this, m_scope); });
    connect(unpair, &QPushButton::clicked, this, [this] { unpairHost(this, m_scope); });
    actions->addWidget(change);
    actions->addWidget(unpair);
    actions->addStretch(1);
    card->body()->addLayout(actions);
    body->addWidget(card);

    // The row callbacks are plain functions without a connection's context object, so they carry
    // this guarded pointer and test it. The switchCard helper captures by reference, which works
    // because it is called only within render; the callbacks handed to it last longer and capture
    // by value.
    QPointer<HostLinkSection> self(this);
    auto switchCard = [&](const QString& title, const QString& description, bool value, const QString& rowKey,
                          std::function<void(bool)> onChanged) {
        auto* box = new SurfaceCard({}, m_body);
        box->body()->addWidget(new SwitchRow({.title = title,
                                              .description = description,
                                              .value = value,
                                              .onChanged = std::move(onChanged),
                                              .key = rowKey},
                                             box));
        body->addWidget(box);
    };
    // The switch starts from the rendered state, while the handler looks up the controller when it
    // is toggled. The flag is in the key, so a changed state builds a fresh switch.
    switchCard(l10n.liveTextTitle(), l10n.liveTextBody(), state.liveText, QStringLiteral("live-text"), [self](bool on) {
        if (self) detach(sourceController(self, self->m_scope).setLiveText(on), QStringLiteral("live text"));
    });
    switchCard(l10n.webAccessTitle(), l10n.webAccessBody(), state.webAccess, QStringLiteral("web-access"),
               [self](bool on) {
                   if (self)
                       detach(sourceController(self, self->m_scope).setWebAccess(on), QStringLiteral("web access"));
               });
    auto* memoryCard = new SurfaceCard({}, m_body);
    const QString count = memoryValue(l10n, state);
    memoryCard->body()->addWidget(new SettingRow({.title = l10n.memoryTitle(),
                                                  .description = l10n.memorySettingsDesc(),
                                                  .value = count.isEmpty() ? std::nullopt : std::optional(count),
                                                  .onTap =
                                                      [self] {
                                                          if (self) openMemoryPage(self, self->m_scope);
                                                      },
                                                  .key = QStringLiteral("memory-settings"),
                                                  .chevron = true},
                                                 memoryCard));
    body->addWidget(memoryCard);
    body->addWidget(new StatusBanner(
        {.tone = BannerTone::info, .text = l10n.privacyNote(), .key = QStringLiteral("privacy-note")}, m_body));
}

// ---- DeviceSettingsPage ----

DeviceSettingsPage::DeviceSettingsPage(AppScope& scope, QWidget* parent)
    : QWidget(parent), m_touch(appThemeOf(parent).sea.has_value()) {
    setObjectName(QStringLiteral("device-settings-page"));
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    setAccessibleName(l10n.deviceSettingsTitle());
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // With a sea theme SeaSettings fills the page by itself and the constructor ends here, so the
    // column below, including the security and about sections, is not built.
    if (m_touch) {
        outer->addWidget(new SeaSettings(scope, this));
        return;
    }
    auto* content = new QWidget(this);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    column->addWidget(new HostLinkSection(scope, content));
    // Sections are created under the content widget; a null result means that the entry is unset
    // or its builder made nothing.
    if (QWidget* security = sectionOf(devicePageSections().securitySection, scope, content))
        column->addWidget(security);
    if (QWidget* about = sectionOf(devicePageSections().aboutSection, scope, content)) column->addWidget(about);
    // Takes up the spare height so the sections stay at the top.
    column->addStretch(1);
    QPointer<QWidget> self(this);
    outer->addWidget(namedSubPage({.title = l10n.deviceSettingsTitle(),
                                   .children = {content},
                                   .onBack =
                                       [self] {
                                           if (self) popPage(self);
                                       }},
                                  this));
}

// ---- SeaHostCard ----

namespace {

// One number on the host card. Without a value it is drawn as a dash and its unit is left out.
struct Figure {
    std::optional<QString> value = {};
    QString unit = {};
    QString label = {};
};

// The unit a message puts after its number: the text with the number taken out, trimmed.
QString unitOf(const QString& text, qint64 number) {
    QString unit = text;
    // The number must stand in the message in plain digits, as QString::number writes it, to be
    // found: "42 ms" with 42 leaves "ms".
    unit.remove(QString::number(number));
    return unit.trimmed();
}

QWidget* figureWidget(QWidget* parent, const Figure& figure, const QString& key) {
    const AppTheme& theme = appThemeOf(parent);
    auto* box = new QWidget(parent);
    box->setObjectName(key);
    box->setAccessibleName(figure.label);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(4, 0, 4, 0);
    column->setSpacing(2);
    QString shown = figure.value.value_or(QStringLiteral("—"));
    auto* value = new QLabel(box);
    value->setObjectName(key + QStringLiteral("-value"));
    // Rich text lets the number and its smaller unit share one label, which is why both are
    // escaped before they go into the markup.
    value->setTextFormat(Qt::RichText);
    const QColor ink = theme.sea ? theme.sea->title : theme.onSurface;
    const QColor muted = theme.sea ? theme.sea->muted : theme.colors.muted;
    QString html = shown.toHtmlEscaped();
    if (figure.value && !figure.unit.isEmpty()) {
        // The size inside the markup is not set by applyTextStyle, so the text scale is multiplied
        // in here: a size of 12 at scale 1.5 gives 18 pixels.
        html += QStringLiteral(" <span style=\"font-size:%1px\">%2</span>")
                    .arg(theme.text.labelSmall.size * theme.textScale)
                    .arg(figure.unit.toHtmlEscaped());
    }
    value->setText(html);
    applyTextStyle(value, theme, theme.text.titleLarge.withWeight(600), ink);
    value->setAlignment(Qt::AlignHCenter);
    // Spoken as plain text without the markup: the label, a colon, the number and then the unit if
    // there is one.
    value->setAccessibleName(figure.label + QStringLiteral(": ") + shown +
                             (figure.value && !figure.unit.isEmpty() ? QStringLiteral(" ") + figure.unit : QString()));
    column->addWidget(value);
    QLabel* label = inkLabel(box, figure.label, theme.text.labelSmall);
    applyTextStyle(label, theme, theme.text.labelSmall, muted);
    label->setAlignment(Qt::AlignHCenter);
    column->addWidget(label);
    return box;
}

QWidget* verticalLine(QWidget* parent) {
    auto* line = new QWidget(parent);
    line->setFixedSize(1, 30);
    // A plain child widget paints no background of its own; this makes it fill itself with the
    // Window colour set below.
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    const AppTheme& theme = appThemeOf(parent);
    palette.setColor(QPalette::Window, theme.sea ? theme.sea->line : theme.divider);
    line->setPalette(palette);
    return line;
}

}  // namespace

// Only the empty column is made here; the card has no content until render is called.
SeaHostCard::SeaHostCard(AppScope& scope, QWidget* parent) : QWidget(parent), m_scope(scope) {
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
}

// Rebuilds the whole card on every call, with no comparison against what was shown before. None of
// the three arguments is kept; the buttons look up what they need when clicked.
void SeaHostCard::render(const DeviceState& state, const RouteSnapshot& route, const LinkFacts& facts) {
    if (m_body) {
        m_body->hide();
        m_body->setParent(nullptr);
        m_body->deleteLater();
        m_body = nullptr;
    }
    // Without a link the card is hidden and has no body; a later call with a link shows it again.
    setVisible(state.link.has_value());
    if (!state.link) return;
    const AppTheme& theme = appThemeOf(this);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    const QColor muted = theme.sea ? theme.sea->muted : theme.colors.muted;
    auto* inner = new QWidget(this);
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* top = new QHBoxLayout;
    top->setSpacing(12);
    top->addWidget(new SeaTile(AppIcon::computer, 42, false, inner));
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    const QString hostName = state.info && state.info->hostName ? *state.info->hostName : l10n.hostLabel();
    QLabel* name = inkLabel(inner, hostName, theme.text.titleMedium.withWeight(600));
    name->setWordWrap(false);
    name->setObjectName(QStringLiteral("host-card-name"));
    names->addWidget(name);
    QString line = state.link->address;
    // The model name is added only while the host runs one; otherwise the line is the address
    // alone.
    if (state.info && state.info->running) line += QStringLiteral(" · ") + state.info->model.value_or(QString());
    QLabel* address = inkLabel(inner, line, theme.text.bodySmall);
    applyTextStyle(address, theme, theme.text.bodySmall, muted);
    address->setObjectName(QStringLiteral("host-card-address"));
    names->addWidget(address);
    top->addLayout(names, 1);
    column->addLayout(top);
    column->addWidget(thinDivider(inner));

    const bool connected = state.status == LinkStatus::connected;
    Figure latency{.label = l10n.statLatency()};
    // A measured latency counts only while the link is connected, otherwise the dash is shown. A
    // reading of 0 is raised to 1, and the same raised number goes to the message, so unitOf can
    // find it there.
    if (connected && facts.latencyMs) {
        const qint64 ms = std::max<qint64>(1, *facts.latencyMs);
        latency.value = QString::number(ms);
        latency.unit = unitOf(l10n.msValue(ms), ms);
    }
    Figure speed{.label = l10n.statSpeed()};
    // Not tied to the connection: the newest speed in the state is shown even if the link is down.
    // It has one decimal, so 23.46 reads 23.5.
    if (const auto tokens = newestSpeed(state)) {
        speed.value = QString::number(*tokens, 'f', 1);
        speed.unit = QStringLiteral("tok/s");
    }
    Figure layers{.label = l10n.statEncrypted()};
    // This follows the route's state rather than the link status used for latency, so one figure
    // can show a dash while the other has a number.
    if (route.state == RouteState::connected) {
        layers.value = QString::number(route.layers);
        layers.unit = unitOf(l10n.layerCount(route.layers), route.layers);
    }
    auto* figures = new QHBoxLayout;
    figures->setSpacing(0);
    // Equal stretch gives the three figures the same share of the width, and the lines between
    // them keep their single pixel.
    figures->addWidget(figureWidget(inner, latency, QStringLiteral("stat-latency")), 1);
    figures->addWidget(verticalLine(inner), 0, Qt::AlignVCenter);
    figures->addWidget(figureWidget(inner, speed, QStringLiteral("stat-speed")), 1);
    figures->addWidget(verticalLine(inner), 0, Qt::AlignVCenter);
    figures->addWidget(figureWidget(inner, layers, QStringLiteral("stat-encrypted")), 1);
    column->addLayout(figures);
    column->addWidget(thinDivider(inner));

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    QPushButton* change =
        pageButton(inner, ButtonKind::outlined, l10n.changeAddress(), QStringLiteral("change-address"));
    QPushButton* details = pageButton(inner, ButtonKind::outlined, l10n.hostDetails(), QStringLiteral("host-details"));
    QPointer<SeaHostCard> self(this);
    connect(change, &QPushButton::clicked, this, [self] {
        if (self) changeHostAddress(self, self->m_scope);
    });
    connect(details, &QPushButton::clicked, this, [self] {
        // Reads the state at the click, so the dialog can be newer than the card it was opened
        // from.
        if (self) showHostDetails(self, sourceController(self, self->m_scope).state());
    });
    buttons->addWidget(change, 1);
    buttons->addWidget(details, 1);
    column->addLayout(buttons);

    // Both branches wrap the same inner widget and store the outer one in m_body. In the plain
    // form inner is moved under the card, so removing the card on the next render takes it along.
    if (theme.sea) {
        m_body = new SeaGlass(inner, QMargins(16, 16, 16, 14), this);
    } else {
        auto* card = new SurfaceCard({.padding = QMargins(16, 16, 16, 14)}, this);
        inner->setParent(card);
        card->body()->addWidget(inner);
        m_body = card;
    }
    m_body->setObjectName(QStringLiteral("host-card"));
    m_body->setAccessibleName(hostName);
    m_column->addWidget(m_body);
}

// Shows a snapshot: the texts are worked out now and the open dialog does not follow later
// changes. Without a link no dialog opens.
void showHostDetails(QWidget* context, const DeviceState& state) {
    if (!state.link) return;
    const AppLocalizations& l10n = L10nContext::l10n(context);
    const bool chinese = L10nContext::simplifiedChinese(context);
    std::vector<std::pair<QString, QString>> pairs{
        {l10n.addressLabel(), state.link->address},
        {l10n.hostFingerprintLabel(), hostFingerprint(state.link->hostKey, chinese)}};
    // Uses the same helpers as HostLinkSection, so a stopped model or a missing image model leaves
    // its row out here too.
    if (state.info) {
        if (auto model = modelValue(l10n, *state.info)) pairs.emplace_back(l10n.modelLabel(), *model);
        if (auto image = imageValue(l10n, *state.info)) pairs.emplace_back(l10n.imageSection(), *image);
    }
    pairs.emplace_back(l10n.deviceNameLabel(), state.link->deviceName);
    // The pairs are captured by value, so the dialog builder does not depend on the caller's state
    // reference once this function has returned.
    detach(showAppDialog(context,
                         [pairs, &l10n](DialogRoute& route) -> QWidget* {
                             auto* content = new QWidget(route.barrier());
                             auto* layout = new QVBoxLayout(content);
                             layout->setContentsMargins(0, 0, 0, 0);
                             layout->setSpacing(10);
                             const AppTheme& theme = appThemeOf(route.barrier());
                             for (const auto& [label, value] : pairs) {
                                 auto* pair = new QVBoxLayout;
                                 pair->setSpacing(2);
                                 pair->addWidget(inkLabel(content, label, theme.text.bodySmall, Ink::muted));
                                 pair->addWidget(selectableValue(content, value));
                                 layout->addLayout(pair);
                             }
                             return new AppDialog({.icon = AppIcon::computer,
                                                   .title = l10n.hostDetails(),
                                                   .content = content,
                                                   .actions = {{.label = l10n.toolkitText(ToolkitLabel::close),
                                                                .onPressed = [&route] { route.dismiss(); },
                                                                .primary = true,
                                                                .key = QStringLiteral("host-details-close")}},
                                                   .width = 440,
                                                   .key = QStringLiteral("host-details-dialog")},
                                                  route.barrier());
                         }),
           QStringLiteral("host details"));
}

}  // namespace vorblen
