/*
 * Builds the form that pairs this device with a host and runs one pairing attempt at a time. Enter
 * in the last field or a click on the button starts an attempt, which runs as a detached coroutine
 * and reports back through a callback if the form still exists. A busy flag and the last problem
 * decide what is shown: they are changed first, and render() then brings the button, its label or
 * ring, and the error banner into line.
 */
#include "app/features/device/device_home.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/chat/device_controller.h"
#include "app/core/async/detach.h"
#include "app/features/device/device_widgets.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_theme.h"
#include "app/ui/brand_mark.h"
#include "app/ui/kit_paint.h"
#include "app/ui/motion.h"
#include "app/ui/spinner.h"
#include "app/ui/status_banner.h"

namespace vorblen {

// There is no default case, so a compiler that checks enum switches can point out an enumerator
// left out. The plain failure, and any value outside the enum, ends at the general text below the
// switch.
QString problemText(const AppLocalizations& l10n, LinkProblem problem) {
    switch (problem) {
        case LinkProblem::unreachable:
            return l10n.problemUnreachable();
        case LinkProblem::rejected:
            return l10n.problemRejected();
        case LinkProblem::wrongCode:
            return l10n.problemWrongCode();
        case LinkProblem::pairingClosed:
            return l10n.problemPairingClosed();
        case LinkProblem::full:
            return l10n.problemFull();
        case LinkProblem::badAddress:
            return l10n.problemBadAddress();
        case LinkProblem::notRunning:
            return l10n.problemNotRunning();
        case LinkProblem::imageUnavailable:
            return l10n.problemImageUnavailable();
        case LinkProblem::imageBusy:
            return l10n.problemImageBusy();
        case LinkProblem::imageFailed:
            return l10n.problemImageFailed();
        case LinkProblem::modelSwitchNotAllowed:
            return l10n.problemModelSwitchNotAllowed();
        case LinkProblem::modelSwitchBusy:
            return l10n.problemModelSwitchBusy();
        case LinkProblem::modelSwitchFailed:
            return l10n.problemModelSwitchFailed();
        case LinkProblem::failed:
            break;
    }
    return l10n.problemFailed();
}

namespace {

constexpr char kAddressHint[] = "192.168.1.5:18251";

// The strings are taken by value so that they live in the coroutine's own frame while it is
// suspended. The form is held by QPointer, which turns null if the widget is destroyed meanwhile.
QCoro::Task<> runPairing(QPointer<PairForm> form, DeviceController* controller, QString address, QString code,
                         QString name, std::function<void(std::optional<LinkProblem>)> done) {
    std::optional<LinkProblem> problem;
    try {
        auto pairing = controller->pair(std::move(address), std::move(code), std::move(name));
        problem = co_await std::move(pairing);
    } catch (...) {
        // The secret store refused the pairing: the form must not stay busy over it.
        problem = LinkProblem::failed;
    }
    // The callback uses the form without a check of its own, so this test must come first.
    if (form) done(problem);
}

}  // namespace

// Theme and texts are read from the parent, which must therefore already sit in a tree that
// provides them.
PairForm::PairForm(AppScope& scope, QWidget* parent, bool withTitle) : QWidget(parent), m_scope(scope) {
    setObjectName(QStringLiteral("pair-form"));
    const AppTheme& theme = appThemeOf(parent);
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    setAccessibleName(l10n.deviceConnectTitle());
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    if (withTitle) {
        auto* mark = new BrandMark(56, this);
        column->addWidget(mark, 0, Qt::AlignHCenter);
        QLabel* title = inkLabel(this, l10n.deviceConnectTitle(), theme.text.headlineSmall);
        title->setAlignment(Qt::AlignHCenter);
        title->setObjectName(QStringLiteral("pair-title"));
        column->addWidget(title);
    }
    QLabel* hint = inkLabel(this, l10n.deviceConnectHint(), theme.text.bodyMedium, Ink::muted);
    hint->setObjectName(QStringLiteral("pair-hint"));

    auto* fields = new QWidget(this);
    auto* fieldColumn = new QVBoxLayout(fields);
    fieldColumn->setContentsMargins(0, 0, 0, 0);
    fieldColumn->setSpacing(12);
    const LabelledField address = labelledField(fields, l10n.hostAddressLabel(), QString::fromLatin1(kAddressHint),
                                                AppIcon::globe, QStringLiteral("host-address"));
    m_address = address.field;
    m_address->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
    const LabelledField code = labelledField(fields, l10n.pairingCodeLabel(), l10n.pairingCodeHint(), AppIcon::key,
                                             QStringLiteral("pairing-code"));
    m_code = code.field;
    m_code->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase | Qt::ImhSensitiveData);
    const LabelledField name =
        labelledField(fields, l10n.deviceNameLabel(), QString(), AppIcon::smartphone, QStringLiteral("device-name"));
    m_name = name.field;
    m_name->setText(l10n.defaultDeviceName());
    fieldColumn->addWidget(address.box);
    fieldColumn->addWidget(code.box);
    fieldColumn->addWidget(name.box);
    // Enter moves from address to code to name and, in the last field, submits. With the Tab focus
    // reason a QLineEdit selects its content, so typing replaces the prefilled device name.
    connect(m_address, &QLineEdit::returnPressed, m_code, [this] { m_code->setFocus(Qt::TabFocusReason); });
    connect(m_code, &QLineEdit::returnPressed, m_name, [this] { m_name->setFocus(Qt::TabFocusReason); });
    connect(m_name, &QLineEdit::returnPressed, this, &PairForm::pair);

    m_banner = new FadeSizeSwitcher(this);
    // The empty widget carries the key that render() computes when there is no problem, so a first
    // render without one leaves the banner alone.
    m_banner->setChild(new QWidget(m_banner), QStringLiteral("none"));

    // The button has no text of its own because its faces are child widgets; the accessible name
    // is set separately for that reason.
    m_button = pageButton(this, ButtonKind::filled, QString(), QStringLiteral("pair-button"));
    m_button->setAccessibleName(l10n.pairButton());
    m_button->setMinimumHeight(44);
    auto* faces = new QStackedLayout(m_button);
    faces->setStackingMode(QStackedLayout::StackOne);
    const FilledButtonStyle& filled = theme.components.filledButton;
    auto* label = new QLabel(l10n.pairButton(), m_button);
    applyTextStyle(label, theme, filled.label, filled.foreground);
    label->setForegroundRole(QPalette::WindowText);  // inside a button it would take ButtonText
    label->setAlignment(Qt::AlignCenter);
    label->setObjectName(QStringLiteral("label"));
    // Lets clicks on the label through to the button underneath; the ring box does the same.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_label = label;
    auto* ringBox = new QWidget(m_button);
    ringBox->setObjectName(QStringLiteral("busy"));
    ringBox->setAccessibleName(l10n.pairButton());
    ringBox->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* ringLayout = new QHBoxLayout(ringBox);
    ringLayout->setContentsMargins(0, 0, 0, 0);
    m_ring = new Spinner(ringBox, 18, 2);
    ringLayout->addWidget(m_ring, 0, Qt::AlignCenter);
    // The order fixes the indexes that showFace() takes: 0 is the label, 1 the ring.
    faces->addWidget(label);
    faces->addWidget(ringBox);
    connect(m_button, &QPushButton::clicked, this, &PairForm::pair);

    auto* note = new QWidget(this);
    auto* noteRow = new QHBoxLayout(note);
    noteRow->setContentsMargins(0, 0, 0, 0);
    noteRow->setSpacing(8);
    auto* lock = new QLabel(note);
    lock->setPixmap(appIcon(AppIcon::lock, theme.colors.muted, 14, devicePixelRatioF()));
    noteRow->addWidget(lock, 0, Qt::AlignTop);
    QLabel* noteText = inkLabel(note, l10n.pairSecurityNote(), theme.text.bodySmall, Ink::muted);
    noteText->setObjectName(QStringLiteral("pair-note"));
    noteRow->addWidget(noteText, 1);

    // The entrance: hint, fields, button and note fade in one after another.
    const std::pair<QWidget*, int> entrances[] = {{hint, 120}, {fields, 180}, {m_button, 240}, {note, 300}};
    // The delays are 60 ms apart and each fade lasts 320 ms, so the note finishes 620 ms after the
    // start. The banner joins the column just before the button, without an entrance of its own,
    // which places errors between the fields and the button.
    for (const auto& [widget, delay] : entrances) {
        if (widget == m_button) column->addWidget(m_banner);
        column->addWidget(new EntranceFade(
            widget, this,
            {.delay = std::chrono::milliseconds(delay), .offset = 12, .duration = std::chrono::milliseconds(320)}));
    }
    setTabOrder(m_address, m_code);
    setTabOrder(m_code, m_name);
    setTabOrder(m_name, m_button);
    render();
}

void PairForm::pair() {
    // Disabling the button is not enough, since Enter in the name field also leads here.
    if (m_busy) return;
    m_busy = true;
    // Clearing the old problem before rendering takes its banner away while the new attempt runs.
    m_problem.reset();
    render();
    QPointer<PairForm> self(this);
    DeviceController* controller = &m_scope.read(deviceControllerProvider);
    detach(runPairing(self, controller, m_address->text(), m_code->text(), m_name->text(),
                      [self](std::optional<LinkProblem> problem) {
                          // Success arrives as an empty problem, so both outcomes take the same
                          // path and the button becomes usable again.
                          self->m_busy = false;
                          self->m_problem = problem;
                          self->render();
                      }),
           QStringLiteral("pairing"));
}

// The label and the ring cross-fade over 200 ms; under the reduced-motion policy the new face
// simply replaces the old one.
void PairForm::showFace(int index) {
    auto* faces = static_cast<QStackedLayout*>(m_button->layout());
    // The current index changes when a fade settles, not when it starts. Halfway from label to
    // ring it is still 0, so a request for the label must go on and cancel the fade instead of
    // returning here.
    if (faces->currentIndex() == index && !m_fade) return;
    if (m_fade) {
        // stop() does not emit finished() for an animation cut short, so the old fade's settle
        // step is skipped and the code below sets up both faces anew.
        m_fade->stop();
        m_fade->deleteLater();
        m_fade = nullptr;
    }
    QWidget* incoming = faces->widget(index);
    QWidget* outgoing = faces->widget(1 - index);
    // Captured by value because it may run long after this call returns. Setting a null effect
    // also deletes the opacity effect the face had.
    const auto settle = [faces, incoming, outgoing, index] {
        for (QWidget* face : {incoming, outgoing}) face->setGraphicsEffect(nullptr);
        faces->setStackingMode(QStackedLayout::StackOne);
        faces->setCurrentIndex(index);
    };
    const std::chrono::milliseconds duration = Motion::of(this, std::chrono::milliseconds(200));
    // A form that is not on screen switches at once, as nobody would see the fade.
    if (duration.count() == 0 || !isVisible()) {
        settle();
        return;
    }
    // Both faces have to be visible together during the fade, which StackOne does not allow.
    faces->setStackingMode(QStackedLayout::StackAll);
    incoming->show();
    outgoing->show();
    auto* in = new QGraphicsOpacityEffect(incoming);
    auto* out = new QGraphicsOpacityEffect(outgoing);
    in->setOpacity(0);
    incoming->setGraphicsEffect(in);
    outgoing->setGraphicsEffect(out);
    m_fade = new QVariantAnimation(this);
    m_fade->setDuration(static_cast<int>(duration.count()));
    m_fade->setStartValue(0.0);
    m_fade->setEndValue(1.0);
    m_fade->setEasingCurve(QEasingCurve::InOutCubic);
    // The two opacities add up to 1: at 0.25 the incoming face is a quarter visible and the
    // outgoing one three quarters. Using the effect as context drops the connection when that
    // effect is deleted.
    connect(m_fade, &QVariantAnimation::valueChanged, in, [in, out](const QVariant& value) {
        in->setOpacity(value.toDouble());
        out->setOpacity(1 - value.toDouble());
    });
    connect(m_fade, &QVariantAnimation::finished, this, [this, settle] {
        settle();
        // The animation is still emitting its signal here, so it is deleted later. Clearing the
        // pointer marks that no fade is running.
        if (m_fade) m_fade->deleteLater();
        m_fade = nullptr;
    });
    m_fade->start();
}

void PairForm::render() {
    m_button->setEnabled(!m_busy);
    showFace(m_busy ? 1 : 0);
    // The problem's enum number serves as the banner's key, so rendering again with the same
    // problem keeps the existing banner. A retry passes through "none" first, so the same error is
    // then built afresh.
    const QString key = m_problem ? QString::number(static_cast<int>(*m_problem)) : QStringLiteral("none");
    if (m_banner->key() == key) return;
    if (!m_problem) {
        m_banner->setChild(new QWidget(m_banner), key);
        return;
    }
    m_banner->setChild(new StatusBanner({.tone = BannerTone::error,
                                         .text = problemText(L10nContext::l10n(this), *m_problem),
                                         .key = QStringLiteral("pair-problem")},
                                        m_banner),
                       key);
}

}  // namespace vorblen
