/*
 * Edits a working copy of a chat's settings in a form and hands it back only when the user saves.
 * The form's switch, slider and option rows write straight into that copy, where an empty optional
 * stands for the default; the slider row shows only while a temperature is set. The save button
 * and the Enter key run the same closure, which stores the copy in a shared result and then pops
 * the route. The waiting coroutine reads that result once the route has closed.
 */
#include "app/features/device/tune_dialog.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QSlider>
#include <QVBoxLayout>
#include <cmath>
#include <functional>
#include <memory>

#include "app/l10n/app_localizations.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"
#include "app/ui/setting_rows.h"

namespace vorblen {

namespace {

// The temperature that switching the row on starts from. A value set earlier is not remembered:
// off and on again gives 0.7.
constexpr double kTemperatureOn = 0.7;
constexpr int kTemperatureSteps = 20;  // 0.0 to 2.0 by 0.1
const int kReplyLengths[] = {1024, 2048, 4096, 8192, 16384};

// One digit after a point whatever the locale, so 1 reads "1.0" and the label keeps its three
// characters.
QString oneDecimal(double value) {
    return QString::number(value, 'f', 1);
}

// The dialog's content; its values are the dialog's result.
class TuneForm : public QWidget {
public:
    TuneForm(TuneSettings settings, QWidget* context) : QWidget(context), m_settings(settings) {
        setObjectName(QStringLiteral("tune-form"));
        setAccessibleName(L10nContext::l10n(context).cmdTune());
        const AppLocalizations& l10n = L10nContext::l10n(context);
        const AppTheme& theme = appThemeOf(context);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        // The switch mirrors whether the optional holds a value, so a stored temperature of 0.0
        // still counts as on.
        m_switch = new SwitchRow({.title = l10n.tuneTemperature(),
                                  .description = l10n.tuneTemperatureDesc(),
                                  .value = m_settings.temperature.has_value(),
                                  .onChanged = [this](bool on) { setTemperature(on); },
                                  .key = QStringLiteral("tune-temperature-switch")},
                                 this);
        column->addWidget(m_switch);

        m_sliderRow = new QWidget(this);
        auto* sliderLine = new QHBoxLayout(m_sliderRow);
        sliderLine->setContentsMargins(16, 0, 16, 8);
        sliderLine->setSpacing(12);
        m_slider = new QSlider(Qt::Horizontal, m_sliderRow);
        m_slider->setObjectName(QStringLiteral("tune-temperature"));
        // The slider counts tenths because QSlider holds only integers: step 7 is 0.7 and the last
        // step, 20, is 2.0. A page step of 1 makes Page Up and a click on the groove move by a
        // tenth as well.
        m_slider->setRange(0, kTemperatureSteps);
        m_slider->setSingleStep(1);
        m_slider->setPageStep(1);
        sliderLine->addWidget(m_slider, 1);
        m_value = new QLabel(m_sliderRow);
        m_value->setObjectName(QStringLiteral("tune-temperature-value"));
        // Font features need a newer Qt; the value keeps a fixed width for "0.0" instead.
        m_value->setFont(theme.fontFor(theme.text.labelLarge));
        m_value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // Measured after the font is set, since the width depends on it. Without the minimum the
        // slider would change length as the digits change.
        m_value->setMinimumWidth(m_value->fontMetrics().horizontalAdvance(QStringLiteral("0.0")) + 4);
        sliderLine->addWidget(m_value);
        column->addWidget(m_sliderRow);
        // Runs for the user's moves only, since showTemperature blocks the signal while it sets
        // the slider itself. The call back into showTemperature finds the slider at the right step
        // already and just refreshes the texts.
        QObject::connect(m_slider, &QSlider::valueChanged, this, [this](int step) {
            m_settings.temperature = step / 10.0;
            showTemperature();
        });

        // An invalid QVariant is the key of the default choice, so it can't collide with a real
        // token count.
        OptionList lengths{{QVariant(), l10n.tuneDefault()}};
        for (const int tokens : kReplyLengths) lengths.emplace_back(QVariant(tokens), l10n.maxReplyTokensValue(tokens));
        column->addWidget(new OptionRow({.key = QStringLiteral("tune-length"),
                                         .title = l10n.tuneLength(),
                                         .description = l10n.tuneLengthDesc(),
                                         .value = m_settings.maxTokens ? QVariant(*m_settings.maxTokens) : QVariant(),
                                         .options = std::move(lengths),
                                         .onChanged =
                                             [this](const QVariant& value) {
                                                 m_settings.maxTokens =
                                                     value.isValid() ? std::optional<int>(value.toInt()) : std::nullopt;
                                             }},
                                        this));
        column->addWidget(new OptionRow({.key = QStringLiteral("tune-thinking"),
                                         .title = l10n.tuneThinking(),
                                         .description = l10n.tuneThinkingDesc(),
                                         .value = m_settings.thinking ? QVariant(*m_settings.thinking) : QVariant(),
                                         .options = {{QVariant(), l10n.tuneDefault()},
                                                     {QVariant(true), l10n.tuneThinkingOn()},
                                                     {QVariant(false), l10n.tuneThinkingOff()}},
                                         .onChanged =
                                             [this](const QVariant& value) {
                                                 // Three states: an invalid variant clears the
                                                 // setting, while false is a valid variant and is
                                                 // stored as an explicit off. Testing toBool() alone
                                                 // would merge the two.
                                                 m_settings.thinking = value.isValid()
                                                                           ? std::optional<bool>(value.toBool())
                                                                           : std::nullopt;
                                             }},
                                        this));
        column->addSpacing(4);
        auto* note = new QLabel(l10n.tuneNote(), this);
        note->setObjectName(QStringLiteral("tune-note"));
        note->setWordWrap(true);
        note->setContentsMargins(16, 0, 16, 0);
        applyTextStyle(note, theme, theme.text.bodySmall, theme.colors.muted);
        column->addWidget(note);
        // Brings the slider row in line with the settings passed in; it needs the slider and the
        // label to exist, so it comes after they are built.
        showTemperature();
    }

    const TuneSettings& settings() const { return m_settings; }
    std::function<void()> onEnter;
    // The wrapped texts' own minimum is their height at a narrow width, far taller than at the
    // dialog's; the dialog lays the form out by its height for width instead.
    QSize minimumSizeHint() const override { return {QWidget::minimumSizeHint().width(), 0}; }

protected:
    // Enter that no row takes (the slider, the note) saves.
    void keyPressEvent(QKeyEvent* event) override {
        // Qt passes a key press up to the parent when the focused child ignores it, which is how
        // Enter arrives here. Key_Enter is the one on the keypad. Until onEnter is set, the key
        // takes the default path.
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && onEnter) {
            onEnter();
            return;
        }
        QWidget::keyPressEvent(event);
    }

private:
    void setTemperature(bool on) {
        m_settings.temperature = on ? std::optional<double>(kTemperatureOn) : std::nullopt;
        showTemperature();
    }
    // Makes the row match m_settings; each change of the temperature ends here. With no
    // temperature it only hides the row, and the slider keeps its old step until a value is set
    // again.
    void showTemperature() {
        m_sliderRow->setVisible(m_settings.temperature.has_value());
        if (!m_settings.temperature) return;
        const double value = *m_settings.temperature;
        // The clamp keeps a stored value outside the slider's range from giving an impossible
        // step: 2.5 gives 20. Rounding rather than truncating matters because a tenth times 10 may
        // land just below the whole number.
        const int step = static_cast<int>(std::lround(std::clamp(value, 0.0, 2.0) * 10));
        if (m_slider->value() != step) {
            // Without the blocker, placing the slider would write the rounded step back into the
            // settings. A stored 0.74 puts the slider on 7 and shows "0.7", yet stays 0.74 until
            // the user moves the slider.
            const QSignalBlocker quiet(m_slider);
            m_slider->setValue(step);
        }
        m_slider->setAccessibleName(oneDecimal(value));
        m_value->setText(oneDecimal(value));
        updateGeometry();
    }

    TuneSettings m_settings;
    SwitchRow* m_switch;
    QWidget* m_sliderRow;
    QSlider* m_slider;
    QLabel* m_value;
};

}  // namespace

QCoro::Task<std::optional<TuneSettings>> showTuneDialog(QWidget* context, TuneSettings current) {
    const AppLocalizations& l10n = L10nContext::l10n(context);
    // Shared between this coroutine and the save closure, which lives in the dialog's widgets. It
    // stays empty unless save runs.
    auto result = std::make_shared<std::optional<TuneSettings>>();
    // The references captured here point into the coroutine's frame, which stays alive while it is
    // suspended in the co_await below.
    DialogBuilder builder = [&, result](DialogRoute& route) -> QWidget* {
        // Built under the barrier for its theme, then loose, so that the dialog takes it in
        // before its buttons and Tab follows the reading order.
        auto* form = new TuneForm(current, route.barrier());
        form->setParent(nullptr);
        // The closure is kept by the form and by the button, so it watches both the form and the
        // route instead of holding bare pointers.
        QPointer<TuneForm> formGuard(form);
        QPointer<DialogRoute> routeGuard(&route);
        auto save = [formGuard, routeGuard, result] {
            if (!formGuard || !routeGuard) return;
            *result = formGuard->settings();
            // Popped after the result is stored, because closing the route is what lets the
            // coroutine go on and read it.
            routeGuard->pop(true);
        };
        auto* dialog = new AppDialog(
            {.icon = AppIcon::settings,
             .title = l10n.cmdTune(),
             .body = l10n.tuneBody(),
             .content = form,
             .actions =
                 {{.label = l10n.cancelButton(),
                   .onPressed = [&route] { route.dismiss(); },
                   .key = QStringLiteral("tune-cancel")},
                  {.label = l10n.save(), .onPressed = save, .primary = true, .key = QStringLiteral("tune-save")}},
             .width = 480,
             .key = QStringLiteral("tune-dialog")},
            route.barrier());
        form->onEnter = save;
        return dialog;
    };
    const std::optional<QVariant> closed = co_await showAppDialog(context, std::move(builder));
    // No value means the route was dismissed, as Cancel does. Otherwise the result holds what save
    // stored.
    if (!closed) co_return std::nullopt;
    co_return *result;
}

}  // namespace vorblen
