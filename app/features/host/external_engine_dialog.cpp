/*
 * Shows the dialog that connects to an engine run elsewhere: the user enters an address and a key,
 * tests them, picks a model and adds it. The form's test() and add() start the coroutines in
 * ExternalEngineFlows, which come back through guarded pointers. A successful test supplies the
 * base URL and models that add() sends, and a later edit of either field drops them. render()
 * brings the widgets in line with the form's fields. The added model reaches
 * showExternalEngineDialog through a shared optional, which stays empty if the dialog closes
 * first.
 */
#include "app/features/host/external_engine_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "app/core/async/detach.h"
#include "app/features/device/api_problem_text.h"
#include "app/features/host/host_widgets.h"
#include "app/host/host_controller.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"
#include "app/ui/setting_rows.h"
#include "app/ui/spinner.h"

namespace vorblen {

namespace {

// The rounded, outlined box around the model choice and the vision switch.
class OutlinedBox : public QWidget {
public:
    explicit OutlinedBox(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        const AppTheme& theme = appThemeOf(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(theme.outline, 1));
        painter.setBrush(Qt::NoBrush);
        // The half-pixel inset centres the one-pixel pen on whole pixels and keeps the line inside
        // the widget, where it would otherwise be cut at the edges.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    }
};

QLineEdit* externalField(QWidget* parent, const QString& key, const QString& name) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(key);
    field->setAccessibleName(name);
    field->setFont(appThemeOf(parent).fontFor(appThemeOf(parent).text.bodyLarge));
    return field;
}

}  // namespace

// The awaited halves of the test and of "Add"; both hold the form only through a guard, so an
// answer that comes after the dialog closed is dropped.
struct ExternalEngineFlows {
    // The arguments are taken by value because the coroutine outlives the call that starts it. The
    // host is used before the first wait, so the caller must have checked it.
    static QCoro::Task<> test(QPointer<ExternalEngineForm> form, QPointer<HostController> host, QString address,
                              QString key) {
        ExternalProbe probe;
        try {
            auto asked = host->probeExternal(address, key);
            probe = co_await std::move(asked);
        } catch (...) {
            // An exception becomes an ordinary problem, so that finishTest still runs and the form
            // leaves its testing state.
            if (!form) co_return;
            probe.problem = ApiProblem::failed;
        }
        if (!form) co_return;
        // Hands back the key that was really tested, since the field may have changed while the
        // answer was on its way.
        form->finishTest(probe, key);
    }

    // Adds the tested model and closes the dialog with it.
    static QCoro::Task<> add(QPointer<ExternalEngineForm> form, QPointer<HostController> host, QString baseUrl,
                             QString key, QString model, bool vision) {
        LocalModel added;
        try {
            auto adding = host->addExternalModel(baseUrl, key, model, vision);
            added = co_await std::move(adding);
        } catch (...) {
            // The list stays as it was and the dialog open; the error goes to the log.
            if (form) form->m_adding = false;
            throw;
        }
        // If the dialog was closed during the wait, the model has been added but the dialog's
        // caller gets no result.
        if (!form || !form->m_route || !form->m_route->isOpen()) co_return;
        *form->m_result = added;
        // The result is stored before the pop, because closing lets showExternalEngineDialog go on
        // and read it.
        form->m_route->pop(QVariant(true));
    }
};

ExternalEngineForm::ExternalEngineForm(HostController& host, DialogRoute& route,
                                       std::shared_ptr<std::optional<LocalModel>> result, QWidget* parent)
    : QWidget(parent), m_host(&host), m_route(&route), m_result(std::move(result)) {
    setObjectName(QStringLiteral("external-engine-form"));
    const AppTheme& theme = appThemeOf(parent);
    const AppLocalizations& l10n = L10nContext::l10n(parent);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 8, 0, 0);
    column->setSpacing(6);

    m_address = externalField(this, QStringLiteral("external-address"), l10n.apiSourceAddress());
    m_address->setPlaceholderText(QStringLiteral("127.0.0.1:8080"));
    m_address->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    QLabel* addressLabel = styledLabel(this, l10n.apiSourceAddress(), theme.text.labelLarge);
    addressLabel->setBuddy(m_address);
    column->addWidget(addressLabel);
    column->addWidget(m_address);
    column->addSpacing(8);

    m_key = externalField(this, QStringLiteral("external-key"), l10n.apiSourceKey());
    m_key->setEchoMode(QLineEdit::Password);
    m_key->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                               Qt::ImhNoAutoUppercase);
    QLabel* keyLabel = styledLabel(this, l10n.apiSourceKey(), theme.text.labelLarge);
    keyLabel->setBuddy(m_key);
    column->addWidget(keyLabel);
    column->addWidget(m_key);
    column->addSpacing(12);

    auto* testRow = new QHBoxLayout();
    testRow->setSpacing(12);
    m_test = keyedButton(this, ButtonKind::outlined, l10n.externalEngineTest(), QStringLiteral("external-test"),
                         AppIcon::refresh);
    // A child of the button and in no layout, so render() places it by hand over the icon's spot.
    m_spinner = new Spinner(m_test, 16);
    m_spinner->hide();
    testRow->addWidget(m_test, 0, Qt::AlignTop);
    auto* results = new QVBoxLayout();
    results->setContentsMargins(0, 0, 0, 0);
    m_problemText = new QLabel(this);
    m_problemText->setObjectName(QStringLiteral("external-problem"));
    m_problemText->setWordWrap(true);
    // Plain text keeps any markup within a problem's message from being interpreted.
    m_problemText->setTextFormat(Qt::PlainText);
    applyTextStyle(m_problemText, theme, theme.text.bodySmall, theme.error);
    m_okText = styledLabel(this, QString(), theme.text.bodySmall, LabelTone::muted);
    m_okText->setObjectName(QStringLiteral("external-ok"));
    m_okText->setWordWrap(true);
    results->addWidget(m_problemText);
    results->addWidget(m_okText);
    testRow->addLayout(results, 1);
    testRow->setAlignment(results, Qt::AlignVCenter);
    column->addLayout(testRow);

    // Keeps the model box's place at the bottom of the form; render() fills and empties it.
    m_boxSlot = new QVBoxLayout();
    m_boxSlot->setContentsMargins(0, 6, 0, 0);
    column->addLayout(m_boxSlot);

    connect(m_address, &QLineEdit::returnPressed, this, &ExternalEngineForm::test);
    connect(m_key, &QLineEdit::returnPressed, this, &ExternalEngineForm::test);
    connect(m_address, &QLineEdit::textChanged, this, &ExternalEngineForm::edited);
    connect(m_key, &QLineEdit::textChanged, this, &ExternalEngineForm::edited);
    connect(m_test, &QPushButton::clicked, this, &ExternalEngineForm::test);

    // Focus is set from the event loop, once the form has been put into its dialog. The guard
    // covers a field that is gone by then.
    QTimer::singleShot(0, m_address, [field = QPointer<QLineEdit>(m_address)] {
        if (field) field->setFocus(Qt::OtherFocusReason);
    });
    render();
}

// Completes the form once its dialog exists: the dialog needs the form as its content, so neither
// can be handed to the other's constructor. The second render sets the "Add" button, which the
// first could not reach.
void ExternalEngineForm::attach(AppDialog* dialog, int addIndex) {
    m_dialog = dialog;
    m_addIndex = addIndex;
    render();
}

void ExternalEngineForm::test() {
    // Enter in either field also leads here, past the disabled button, so a running test has to be
    // checked for explicitly.
    if (m_testing || !m_host) return;
    const QString address = m_address->text().trimmed();
    if (address.isEmpty()) return;
    const QString key = m_key->text().trimmed();
    m_testing = true;
    // The problem of the last test goes at once, so it is not shown beside the running one.
    m_problem.reset();
    render();
    detach(ExternalEngineFlows::test(QPointer<ExternalEngineForm>(this), m_host, m_address->text(), key),
           QStringLiteral("external engine test"));
}

// Stores the outcome of a test. A problem leaves no base URL; otherwise the first model is
// preselected. An engine that lists no models counts as connected but gets no model box.
void ExternalEngineForm::finishTest(const ExternalProbe& probe, const QString& key) {
    m_testing = false;
    m_problem = probe.problem;
    m_baseUrl = probe.problem ? std::nullopt : probe.baseUrl;
    m_testedKey = key;
    m_models = probe.models;
    m_model = m_models.isEmpty() ? std::nullopt : std::optional<QString>(m_models.first());
    render();
    if (m_box) {
        // The new box has no final geometry until the layout has run, so scrolling waits for the
        // event loop. By then another render may have removed the box, hence the second check.
        QTimer::singleShot(0, this, [this] {
            if (!m_box) return;
            // The form does not know which scroll area holds it, so the nearest one above it is
            // used.
            for (QWidget* up = parentWidget(); up; up = up->parentWidget()) {
                if (auto* area = qobject_cast<QScrollArea*>(up)) {
                    area->ensureWidgetVisible(m_box, 0, 0);
                    break;
                }
            }
        });
    }
}

// A result belongs to the address and key it was made with, so a change to either drops it and a
// new test is needed. Without a result there is nothing to drop, and typing costs no redraw.
void ExternalEngineForm::edited() {
    if (!m_baseUrl && !m_problem) return;
    m_baseUrl.reset();
    m_models.clear();
    m_model.reset();
    m_problem.reset();
    render();
}

void ExternalEngineForm::add() {
    // The base URL and the model are dereferenced below, so canAdd() must refuse while either is
    // missing. m_adding keeps a second click from adding the model twice.
    if (!canAdd() || m_adding || !m_host) return;
    m_adding = true;
    detach(ExternalEngineFlows::add(QPointer<ExternalEngineForm>(this), m_host, *m_baseUrl, m_testedKey, *m_model,
                                    m_vision),
           QStringLiteral("adding an external engine"));
}

// Sets every widget from the form's fields and may be called at any time, also before attach().
// The model box is made anew on each call, so nothing may keep a pointer into it.
void ExternalEngineForm::render() {
    const AppTheme& theme = appThemeOf(this);
    const AppLocalizations& l10n = L10nContext::l10n(this);

    m_test->setEnabled(!m_testing);
    const QString testLabel = m_testing ? l10n.mcpConnecting() : l10n.externalEngineTest();
    m_test->setText(testLabel);
    m_test->setAccessibleName(testLabel);
    if (m_testing) {
        // The spinner takes the icon's place: a blank icon keeps the text where it was.
        QPixmap blank(QSize(18, 18) * devicePixelRatioF());
        blank.setDevicePixelRatio(devicePixelRatioF());
        blank.fill(Qt::transparent);
        m_test->setIcon(QIcon(blank));
        // The content is an 18-pixel icon, a gap of 4 and the text, centred in the button. A width
        // of 140 and a text of 80 put the icon at (140 - 102) / 2 = 19, and the extra 1 centres
        // the 16-pixel spinner in it, at 20.
        const int textWidth = m_test->fontMetrics().horizontalAdvance(testLabel);
        // The label has just changed, so the button may still have its old width; the size hint
        // covers a text that needs more.
        const int width = std::max(m_test->width(), m_test->sizeHint().width());
        const int x = (width - (18 + 4 + textWidth)) / 2 + 1;
        m_spinner->move(std::max(0, x), (m_test->sizeHint().height() - 16) / 2);
        m_spinner->show();
    } else {
        m_test->setIcon(QIcon(appIcon(AppIcon::refresh, theme.colors.accent, 18, devicePixelRatioF())));
        m_spinner->hide();
    }

    const QString problem = m_problem ? apiProblemText(l10n, *m_problem) : QString();
    m_problemText->setText(problem);
    m_problemText->setAccessibleName(problem);
    m_problemText->setVisible(m_problem.has_value());
    // Problem and success exclude each other, and before the first test neither line is visible.
    const bool connected = !m_problem && m_baseUrl.has_value();
    const QString ok = connected ? l10n.apiSourceOk(m_models.size()) : QString();
    m_okText->setText(ok);
    m_okText->setAccessibleName(ok);
    m_okText->setVisible(connected);

    const bool boxShown = m_baseUrl.has_value() && m_model.has_value();
    // deleteLater works only once the event loop is back, so the old box is hidden first and does
    // not show beside its successor.
    if (m_box) {
        m_box->hide();
        m_box->deleteLater();
        m_box = nullptr;
    }
    if (boxShown) {
        auto* box = new OutlinedBox(this);
        box->setObjectName(QStringLiteral("external-model-box"));
        auto* inside = new QVBoxLayout(box);
        inside->setContentsMargins(1, 1, 1, 1);
        inside->setSpacing(0);
        OptionList choices;
        for (const QString& id : m_models) choices.emplace_back(id, id);
        auto* modelRow = new OptionRow(OptionRowSpec{.key = QStringLiteral("external-model"),
                                                     .title = l10n.apiSourceModel(),
                                                     .value = *m_model,
                                                     .options = std::move(choices),
                                                     .onChanged =
                                                         [this](const QVariant& value) {
                                                             m_model = value.toString();
                                                             // The callback runs inside a row of the box that
                                                             // render() discards, so the redraw waits until the
                                                             // row has finished its own work.
                                                             QTimer::singleShot(0, this, [this] { render(); });
                                                         }},
                                       box);
        inside->addWidget(modelRow);
        inside->addWidget(dividerLine(box));
        // The vision choice lives in the form, so it survives a rebuilt box and a new test. It
        // changes nothing else here, so it needs no redraw.
        auto* vision = new SwitchRow(SwitchRowSpec{.title = l10n.apiSourceVision(),
                                                   .description = l10n.apiSourceVisionHint(),
                                                   .value = m_vision,
                                                   .onChanged = [this](bool value) { m_vision = value; },
                                                   .key = QStringLiteral("external-vision")},
                                     box);
        inside->addWidget(vision);
        m_boxSlot->addWidget(box);
        m_box = box;
    }
    if (m_dialog && m_addIndex >= 0) m_dialog->setActionEnabled(m_addIndex, canAdd());
    // The dialog's scroll area keeps a content change to itself: the dialog is told to take its
    // new height.
    updateGeometry();
    if (m_dialog) m_dialog->updateGeometry();
}

// Returns the added model, or nothing when the dialog was closed without one.
QCoro::Task<std::optional<LocalModel>> showExternalEngineDialog(QWidget* context, AppScope& scope) {
    // Shared by this coroutine, the builder and the form, so it stays valid whichever of them ends
    // first.
    auto result = std::make_shared<std::optional<LocalModel>>();
    HostController* host = &scope.read(hostControllerProvider);
    DialogBuilder builder = [host, result](DialogRoute& route) -> QWidget* {
        QWidget* barrier = route.barrier();
        const AppLocalizations& l10n = L10nContext::l10n(barrier);
        auto* form = new ExternalEngineForm(*host, route, result, barrier);
        // The buttons' callbacks hold guards, so a press after the form or the route is gone does
        // nothing.
        QPointer<ExternalEngineForm> guard(form);
        QPointer<DialogRoute> routeGuard(&route);
        AppDialogSpec spec{.icon = AppIcon::link,
                           .title = l10n.sourceExternal(),
                           .body = l10n.externalEngineNote(),
                           .content = form,
                           .actions = {DialogAction{.label = l10n.cancel(),
                                                    .onPressed =
                                                        [routeGuard] {
                                                            if (routeGuard) routeGuard->dismiss();
                                                        },
                                                    .key = QStringLiteral("external-cancel")},
                                       DialogAction{.label = l10n.memoryAdd(),
                                                    .onPressed =
                                                        [guard] {
                                                            if (guard) guard->add();
                                                        },
                                                    .primary = true,
                                                    .key = QStringLiteral("external-add")}},
                           .width = 520,
                           .key = QStringLiteral("external-engine-dialog")};
        auto* dialog = new AppDialog(std::move(spec), barrier);
        // Index 1 is "Add" in the action list above, after "Cancel" at 0. It has to follow any
        // change in their order.
        form->attach(dialog, 1);
        return dialog;
    };
    auto shown = showAppDialog(context, std::move(builder));
    co_await std::move(shown);
    // The value given to pop is not used; the shared optional alone tells whether a model was
    // added.
    co_return *result;
}

}  // namespace vorblen
