/*
 * Shows and edits the settings of an external API from the state of one controller. The
 * constructor builds the fixed form and ties the controller's changed signal to render(), which
 * updates the form on each call but rebuilds the section below it only when what it shows has
 * changed. Input runs the other way: saveAndTest() and remove() start detached coroutines that
 * call the controller, and the result comes back through render(). Page and controller may go away
 * during a wait, so the coroutines hold guarded pointers and test them before going on.
 */
#include "app/features/device/api_source_page.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPropertyAnimation>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/core/async/detach.h"
#include "app/features/device/api_problem_text.h"
#include "app/features/device/chat_page.h"
#include "app/features/device/device_pages.h"
#include "app/features/device/device_widgets.h"
#include "app/features/device/page_frame.h"
#include "app/l10n/app_localizations.h"
#include "app/phone/api_chat_controller.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "app/ui/setting_rows.h"
#include "app/ui/spinner.h"
#include "app/ui/status_banner.h"
#include "app/ui/surface_card.h"

namespace vorblen {

namespace {

// Shared by the blank icon the style makes room for, the two faces drawn over it and the
// arithmetic in place(). These have to agree, or the faces miss their gap.
constexpr int kCheckIconSize = 18;
// Used for the crossing of the icon's faces and for the fade-in of a renewed section.
constexpr std::chrono::milliseconds kSwitchDuration{200};

}  // namespace

// The two faces of the check button's icon, one fading in as the other fades out.
class CheckIcon : public QWidget {
public:
    explicit CheckIcon(QWidget* parent) : QWidget(parent) {
        // The icon lies on top of the button, so the mouse has to reach the button as if the icon
        // weren't there.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(kCheckIconSize, kCheckIconSize);
        m_busy = new Spinner(this, kCheckIconSize, 2);
        m_busy->setObjectName(QStringLiteral("busy"));
        m_idle = new QLabel(this);
        m_idle->setObjectName(QStringLiteral("idle"));
        m_idle->setFixedSize(kCheckIconSize, kCheckIconSize);
        // Each face needs an effect of its own, since a widget owns its effect. show() casts the
        // effect back to this type, so no other kind may be set on a face.
        for (QWidget* face : {static_cast<QWidget*>(m_busy), static_cast<QWidget*>(m_idle)}) {
            auto* fade = new QGraphicsOpacityEffect(face);
            face->setGraphicsEffect(fade);
        }
        m_fade = new QVariantAnimation(this);
        m_fade->setEasingCurve(Motion::easeOutCubic());
        connect(m_fade, &QVariantAnimation::valueChanged, this,
                [this](const QVariant& value) { show(value.toDouble()); });
        // Starts with the idle face, matching m_target. It comes after the effects are set because
        // show() uses them without a check.
        show(0);
    }

    void setBusy(bool busy, const QColor& idleColour, const QString& name) {
        m_busy->setAccessibleName(name);
        m_idle->setAccessibleName(name);
        m_idle->setPixmap(appIcon(AppIcon::link, idleColour, kCheckIconSize, devicePixelRatioF()));
        // A repeated call with the same state still refreshes the names and the icon's colour
        // above, but doesn't restart the fade.
        if (busy == m_target) return;
        m_target = busy;
        const double to = busy ? 1 : 0;
        // A change during a fade goes on from the opacity reached. If the test ends at 0.4, the
        // value runs from 0.4 back to 0 without first jumping to 1.
        m_fade->stop();
        const std::chrono::milliseconds duration = Motion::of(this, kSwitchDuration);
        // No duration means no animation, so the final face is shown directly.
        if (duration.count() == 0) {
            show(to);
            return;
        }
        m_fade->setDuration(static_cast<int>(duration.count()));
        m_fade->setStartValue(m_value);
        m_fade->setEndValue(to);
        m_fade->start();
    }

private:
    // t: 0 idle only, 1 busy only.
    void show(double t) {
        // Kept as the starting point for the next fade.
        m_value = t;
        static_cast<QGraphicsOpacityEffect*>(m_busy->graphicsEffect())->setOpacity(t);
        static_cast<QGraphicsOpacityEffect*>(m_idle->graphicsEffect())->setOpacity(1 - t);
        // At 0.25 both faces are visible, the busy one at 0.25 and the idle one at 0.75. At either
        // end the fully transparent face is hidden.
        m_busy->setVisible(t > 0);
        m_idle->setVisible(t < 1);
    }

    Spinner* m_busy;
    QLabel* m_idle;
    QVariantAnimation* m_fade;
    double m_value = 0;
    // The state last asked for, which m_value may still be on its way to.
    bool m_target = false;
};

ApiCheckButton::ApiCheckButton(QWidget* parent) : QPushButton(parent) {
    setObjectName(QStringLiteral("api-source-check"));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(40);
    // The style leaves room for an icon of this size; the faces are drawn over it.
    QPixmap room(kCheckIconSize, kCheckIconSize);
    room.fill(Qt::transparent);
    setIcon(QIcon(room));
    setIconSize(QSize(kCheckIconSize, kCheckIconSize));
    // A child of the button, so that place() can position it in the button's own coordinates.
    m_icon = new CheckIcon(this);
}

// The idle colour is read from the button's enabled state and kind, so both have to be set before
// this call, as render() does.
void ApiCheckButton::setChecking(bool checking, const QString& label) {
    setText(label);
    setAccessibleName(label);
    const AppTheme& theme = appThemeOf(this);
    const QColor idle = !isEnabled()                               ? theme.onSurfaceVariant
                        : buttonKindOf(this) == ButtonKind::filled ? theme.components.filledButton.foreground
                                                                   : theme.components.outlinedButton.foreground;
    m_icon->setBusy(checking, idle, label);
    // A new label has another width, which moves the centred pair of icon and text.
    place();
}

void ApiCheckButton::resizeEvent(QResizeEvent* event) {
    QPushButton::resizeEvent(event);
    place();
}

void ApiCheckButton::place() {
    // Where the style draws the icon: the icon and the text centred together.
    const AppTheme& theme = appThemeOf(this);
    const ButtonKind kind = buttonKindOf(this);
    const TextStyle& style =
        kind == ButtonKind::filled ? theme.components.filledButton.label : theme.components.outlinedButton.label;
    // The 8 is the gap between icon and text, and without a text it falls away. With a button 200
    // wide and a text of 92, textWidth is 100 and x is 100 - 59 = 41: the icon covers 41 to 59,
    // the text starts at 67 and ends at 159, leaving 41 on both sides.
    const int textWidth = text().isEmpty() ? 0 : QFontMetrics(theme.fontFor(style)).horizontalAdvance(text()) + 8;
    const int x = width() / 2 - (kCheckIconSize + textWidth) / 2;
    m_icon->move(x, height() / 2 - kCheckIconSize / 2 + 1);
}

// The coroutines behind the page's two actions, made a friend so that they can empty its fields.
// Pointers and strings are taken by value because the coroutine keeps its own copies across waits,
// where a reference could outlive its object.
struct ApiSourceFlows {
    static QCoro::Task<> saveAndTest(QPointer<ApiSourcePage> page, QPointer<ApiSourceController> controller,
                                     QString address, std::optional<QString> key) {
        auto saving = controller->save(std::move(address), std::move(key));
        const bool saved = co_await std::move(saving);
        // A refused save leaves the typed key in place for another try. A page closed or hidden
        // during the save gets no test, though what was saved stays saved.
        if (!saved || !page || !page->isVisible() || !controller) co_return;
        // Emptied only once the key is stored, and before the test, so that the field is already
        // clear while the test runs.
        page->m_key->clear();
        auto checking = controller->check();
        co_await std::move(checking);
    }

    static QCoro::Task<> remove(QPointer<ApiSourcePage> page, QPointer<ApiSourceController> controller) {
        const AppLocalizations& l10n = L10nContext::l10n(page);
        auto asking = confirmRemoval(page, l10n.apiSourceRemove(), l10n.apiSourceRemoveBody(), l10n.apiSourceRemove(),
                                     QStringLiteral("api-source-remove"), AppIcon::link);
        // The answer is awaited first and the pointers are tested after it, left to right, so they
        // are judged as they are once the dialog has closed.
        if (!co_await std::move(asking) || !page || !controller) co_return;
        auto clearing = controller->clear();
        co_await std::move(clearing);
        // The removal itself is complete here whether or not the page is still shown; only the
        // emptying of the fields depends on it.
        if (!page || !page->isVisible()) co_return;
        page->m_address->clear();
        page->m_key->clear();
    }
};

ApiSourcePage::ApiSourcePage(AppScope& scope, QWidget* parent)
    : QWidget(parent), m_scope(scope), m_controller(&scope.read(apiSourceControllerProvider)) {
    setObjectName(QStringLiteral("api-source-page"));
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    const AppTheme& theme = appThemeOf(parent);
    setAccessibleName(l10n.apiSourceTitle());
    const PageFrame frame = pageFrame(this, {.title = l10n.apiSourceTitle()});

    auto* form =
        new SurfaceCard({.padding = QMargins(16, 14, 16, 16), .key = QStringLiteral("api-source-form")}, frame.content);
    form->setAccessibleName(l10n.apiSourceTitle());
    form->body()->setSpacing(12);
    form->body()->addWidget(inkLabel(form, l10n.apiSourceNote(), theme.text.bodySmall, Ink::muted));
    const LabelledField address = labelledField(form, l10n.apiSourceAddress(), QStringLiteral("192.168.1.5:1234"),
                                                AppIcon::globe, QStringLiteral("api-source-address"));
    m_address = address.field;
    // Keeps an on-screen keyboard from capitalising or completing the address while it is typed.
    m_address->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    form->body()->addWidget(address.box);
    const LabelledField key =
        labelledField(form, l10n.apiSourceKey(), QString(), AppIcon::key, QStringLiteral("api-source-key"));
    m_key = key.field;
    // A password field: neither its text nor its accessible value shows the key.
    m_key->setEchoMode(QLineEdit::Password);
    m_key->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoAutoUppercase |
                               Qt::ImhNoPredictiveText);
    form->body()->addWidget(key.box);
    // Tells that a key is stored, which the field can't show: it is never filled from the state
    // and is emptied after each save.
    m_keySaved = inkLabel(form, l10n.apiSourceKeySaved(), theme.text.bodySmall, Ink::muted);
    m_keySaved->setObjectName(QStringLiteral("api-source-key-saved"));
    form->body()->addWidget(m_keySaved);
    m_check = new ApiCheckButton(form);
    connect(m_check, &QPushButton::clicked, this, &ApiSourcePage::saveAndTest);
    form->body()->addWidget(m_check, 0, Qt::AlignLeft);
    // Enter in the address only moves on to the key; Enter there saves and tests, as the button
    // does.
    connect(m_address, &QLineEdit::returnPressed, m_key, [this] { m_key->setFocus(Qt::TabFocusReason); });
    connect(m_key, &QLineEdit::returnPressed, this, &ApiSourcePage::saveAndTest);
    frame.column->addWidget(form);

    // This holder and its layout stay for as long as the page does. render() replaces only the
    // body inside them.
    m_sectionParent = new QWidget(frame.content);
    m_section = new QVBoxLayout(m_sectionParent);
    m_section->setContentsMargins(0, 0, 0, 0);
    frame.column->addWidget(Motion::resize(frame.content, m_sectionParent));

    connect(m_controller, &ApiSourceController::changed, this, [this] {
        if (m_controller) render(m_controller->state());
    });
    // Draws the state as it is now, since the signal only tells of later changes. It comes last
    // because render() writes to the widgets made above.
    render(m_controller->state());
}

void ApiSourcePage::render(const ApiSourceState& state) {
    const AppLocalizations& l10n = L10nContext::l10n(this);
    const AppTheme& theme = appThemeOf(this);
    // The stored address is filled in once, at the first loaded state, and only into an empty
    // field. Later renders therefore never overwrite what is being typed, nor bring an address
    // back after removal.
    if (state.loaded && !m_filled) {
        m_filled = true;
        if (state.settings && m_address->text().isEmpty()) m_address->setText(state.settings->baseUrl);
    }
    m_keySaved->setVisible(state.hasKey);
    m_check->setEnabled(state.loaded && !state.checking);
    // The filled style marks the main action: this button until the source is ready, then the chat
    // button. The kind has to be set before setChecking(), which picks the icon's colour by it.
    setButtonKind(m_check, state.ready() ? ButtonKind::outlined : ButtonKind::filled);
    m_check->setChecking(state.checking, state.checking ? l10n.statusConnecting() : l10n.apiSourceCheck());

    const QString model = state.model();
    // Everything the section shows is joined into one string for comparison. The separators are
    // control characters, so the models a and b don't read like one model named ab, and the dash
    // keeps having no problem apart from a problem numbered 0. A new input to the section has to
    // be added here, or a change in it alone leaves the old section standing.
    QStringList parts{state.problem ? QString::number(static_cast<int>(*state.problem)) : QStringLiteral("-"),
                      QString::number(state.checked),
                      QString::number(state.settings.has_value()),
                      model,
                      QString::number(state.settings && state.settings->vision),
                      state.models.join(QChar(0x1e))};
    const QString key = parts.join(QChar(0x1f));
    // When only checking or hasKey changed, the form above is already up to date, and the section
    // keeps its widgets together with their focus and any open list.
    if (key == m_sectionKey) return;
    m_sectionKey = key;
    QVBoxLayout* body = renewBody(m_sectionBody, m_sectionParent, m_section, 12);
    if (!Motion::reduced(this)) {
        // The effect belongs to the body and the animation to the effect, so a body replaced
        // during its fade takes both with it.
        auto* fade = new QGraphicsOpacityEffect(m_sectionBody);
        m_sectionBody->setGraphicsEffect(fade);
        auto* in = new QPropertyAnimation(fade, "opacity", fade);
        in->setDuration(static_cast<int>(kSwitchDuration.count()));
        in->setEasingCurve(Motion::easeOutCubic());
        in->setStartValue(0.0);
        in->setEndValue(1.0);
        QPointer<QWidget> faded(m_sectionBody);
        connect(in, &QPropertyAnimation::finished, fade, [faded] {
            if (faded) faded->setGraphicsEffect(nullptr);
        });
        in->start();
    }
    // A problem goes before a passed test. Settings that are saved but not yet tested get no
    // banner.
    if (state.problem) {
        body->addWidget(new StatusBanner({.tone = BannerTone::error,
                                          .text = apiProblemText(l10n, *state.problem),
                                          .key = QStringLiteral("api-source-problem")},
                                         m_sectionBody));
    } else if (state.checked) {
        body->addWidget(new StatusBanner({.tone = BannerTone::info,
                                          .text = l10n.apiSourceOk(static_cast<qint64>(state.models.size())),
                                          .key = QStringLiteral("api-source-ok")},
                                         m_sectionBody));
    }
    // The callbacks of the rows hold a guarded pointer, so they do nothing once the controller is
    // gone.
    QPointer<ApiSourceController> controller = m_controller;
    if (state.settings && !model.isEmpty()) {
        auto* card = new SurfaceCard({.padding = QMargins(4, 4, 4, 4)}, m_sectionBody);
        card->setAccessibleName(l10n.apiSourceModel());
        std::vector<std::pair<QString, QString>> options;
        // Before a test has listed any models, the saved one is the only option, so the row still
        // shows its value. Once there is a list, a saved model missing from it stays the row's
        // value but can't be picked again.
        const QStringList names = state.models.isEmpty() ? QStringList{model} : state.models;
        for (const QString& name : names) options.emplace_back(name, name);
        card->body()->addWidget(new OptionRow({.key = QStringLiteral("api-source-model"),
                                               .title = l10n.apiSourceModel(),
                                               .value = model,
                                               .options = optionsOf(options),
                                               .onChanged = onChangedOf<QString>([controller](QString name) {
                                                   // The choice is saved without the row waiting for
                                                   // it; the new state reaches the row through changed
                                                   // and render().
                                                   if (controller)
                                                       detach(controller->chooseModel(name),
                                                              QStringLiteral("choose API model"));
                                               }),
                                               .icon = AppIcon::memory},
                                              card));
        card->body()->addWidget(thinDivider(card, 14));
        card->body()->addWidget(new SwitchRow({.title = l10n.apiSourceVision(),
                                               .description = l10n.apiSourceVisionHint(),
                                               .value = state.settings->vision,
                                               .onChanged =
                                                   [controller](bool on) {
                                                       if (controller)
                                                           detach(controller->setVision(on),
                                                                  QStringLiteral("API vision"));
                                                   },
                                               .icon = AppIcon::image,
                                               .key = QStringLiteral("api-source-vision")},
                                              card));
        body->addWidget(card);
    }
    QPointer<ApiSourcePage> self(this);
    if (state.ready()) {
        QPushButton* chat = pageButton(m_sectionBody, ButtonKind::filled, l10n.apiSourceChat(),
                                       QStringLiteral("api-source-chat"), AppIcon::chat);
        connect(chat, &QPushButton::clicked, this, [self] {
            if (self) pushPage(self, new ApiChatScreen(self->m_scope, self));
        });
        body->addWidget(chat, 0, Qt::AlignLeft);
    }
    // Removal depends on stored settings alone, so it is also offered after a failed test.
    if (state.settings) {
        QPushButton* remove =
            pageButton(m_sectionBody, ButtonKind::text, l10n.apiSourceRemove(), QStringLiteral("api-source-remove"));
        remove->setProperty(kButtonForegroundProperty, theme.error);
        connect(remove, &QPushButton::clicked, this, &ApiSourcePage::remove);
        body->addWidget(remove, 0, Qt::AlignLeft);
    }
}

void ApiSourcePage::saveAndTest() {
    // Enter in the key field arrives here even while the button is disabled, so the button's
    // conditions are tested again.
    if (!m_controller || !m_controller->state().loaded || m_controller->state().checking) return;
    if (QWidget* focused = focusWidget()) focused->clearFocus();
    // A key of nothing but spaces counts as none. It is passed as no value instead of an empty
    // one, which tells the controller to keep the stored key.
    const QString key = m_key->text().trimmed();
    detach(ApiSourceFlows::saveAndTest(this, m_controller, m_address->text(),
                                       key.isEmpty() ? std::nullopt : std::optional<QString>(key)),
           QStringLiteral("save API source"));
}

void ApiSourcePage::remove() {
    // The coroutine asks for confirmation first, so the click alone removes nothing.
    detach(ApiSourceFlows::remove(this, m_controller), QStringLiteral("remove API source"));
}

ApiChatScreen::ApiChatScreen(AppScope& scope, QWidget* parent)
    : ChatSource(ChatProvider::of(apiChatControllerProvider), false, false, parent) {
    setObjectName(QStringLiteral("api-chat"));
    // The screen only supplies the source of the conversations; the chat itself is drawn by the
    // same ChatPage class, which receives this screen as its second argument.
    setPage(new ChatPage(scope, this));
}

}  // namespace vorblen
