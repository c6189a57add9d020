/*
 * Builds the option rows of a form as Qt widgets: whole numbers, decimals, text blocks, layer and
 * expert counts with a slider, and lists of paths. A row moves its spec into m_spec, builds its
 * widgets from it and hands user input back through the callbacks in that spec. Number fields
 * check an edit first and report it only when it is accepted, while text blocks clip the text and
 * then report it. Values coming from the owner enter through setValue or setText, which do not
 * fire the callback, so an owner may echo a reported value without starting a loop. In the number,
 * layer and expert rows an absent optional means that no explicit value is set.
 */
#include "app/features/host/load_rows.h"

#include <QAbstractTextDocumentLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSlider>
#include <QTextBlock>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/features/host/host_widgets.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"
#include "app/ui/setting_rows.h"

namespace vorblen {

namespace {

// Whole numbers without a fractional part (5.0 as 5), others as printed (0.5).
QString trimReal(double value) {
    // Whole values skip the general format, which keeps six significant digits: 2000000.0 gives
    // "2000000" here instead of "2e+06". The finite and magnitude tests must come along with it,
    // because casting NaN, infinity or a value beyond 64 bits to qint64 is undefined.
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15)
        return QString::number(static_cast<qint64>(value));
    return QString::number(value);
}

// As the platform prints a real: one fractional digit at least (1.0, 0.7).
QString printReal(double value) {
    QString text = QString::number(value);
    // A whole number prints as "1" and gets ".0" added; exponent forms such as "1e+06" are left
    // alone, since a suffix after the exponent would no longer be a number.
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e'))) text += QStringLiteral(".0");
    return text;
}

// Gives the owner a margin-free layout holding one SettingRow with the face at its trailing end.
// The owner must not have a layout yet, as Qt refuses a second one.
SettingRow* rowAround(QWidget* owner, const QString& title, const std::optional<QString>& hint, FieldFace* face) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* row = new SettingRow(SettingRowSpec{.title = title, .description = hint, .trailing = face}, owner);
    layout->addWidget(row);
    return row;
}

}  // namespace

QString groupDigits(qint64 value) {
    const bool negative = value < 0;
    // Through the unsigned form so that the smallest value has a magnitude too.
    quint64 magnitude = negative ? 0 - static_cast<quint64>(value) : static_cast<quint64>(value);
    QString digits = QString::number(magnitude);
    // Inserts from the right so that the positions still to come are not shifted by commas already
    // placed. For 1234567 the commas go in at 4 and then at 1, giving "1,234,567"; with three
    // digits or fewer the loop does not run. The sign is added afterwards and so is never counted
    // as a digit.
    for (int at = digits.size() - 3; at > 0; at -= 3) digits.insert(at, QLatin1Char(','));
    return negative ? QStringLiteral("-") + digits : digits;
}

// The spec is moved into m_spec before the body runs, so everything below has to read m_spec and
// not the emptied parameter.
NumberRow::NumberRow(NumberRowSpec spec, QWidget* parent) : QWidget(parent), m_spec(std::move(spec)) {
    setObjectName(m_spec.key);
    setAccessibleName(m_spec.label);
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    m_field = new QLineEdit(this);
    m_field->setObjectName(m_spec.key + QStringLiteral("-field"));
    m_field->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_field->setInputMethodHints(Qt::ImhDigitsOnly);
    // The validator only keeps characters other than digits out. Empty text passes because it
    // means "no value", and the range is left to changed(), so that a number can be out of range
    // while it is still being typed.
    m_field->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_field));
    m_field->setAccessibleName(m_spec.label);
    // The text shown in an empty field is chosen in this order: the spec's own label, then the
    // automatic value if it is known, then the plain automatic wording.
    const QString placeholder = m_spec.emptyLabel  ? *m_spec.emptyLabel
                                : m_spec.automatic ? l10n.optionAutoValue(QString::number(*m_spec.automatic))
                                                   : l10n.optionAuto();
    fieldFaceDecoration(m_field, placeholder);
    if (m_spec.value) m_field->setText(QString::number(*m_spec.value));
    m_face = new FieldFace(m_field, nullptr);
    rowAround(this, m_spec.label, m_spec.hint, m_face);
    // textEdited fires for user edits but not for setText(), which is what lets setValue() refresh
    // the field without calling onChanged. With textChanged instead, each refresh would be
    // reported back.
    connect(m_field, &QLineEdit::textEdited, this, &NumberRow::changed);
}

// The message is the permitted range itself, for example "1–64", and is absent while the last edit
// was acceptable.
std::optional<QString> NumberRow::errorText() const {
    if (!m_invalid) return std::nullopt;
    return QString::number(m_spec.minimum) + QChar(0x2013) + QString::number(m_spec.maximum);
}

// Empty text is accepted and reported as nullopt. Anything else must parse and lie within the
// inclusive range; with 1 to 64, "64" is reported and "65" only raises the error, leaving the
// owner with the last accepted value.
void NumberRow::changed(const QString& text) {
    const QString trimmed = text.trimmed();
    std::optional<int> report;
    bool accepted = true;
    if (!trimmed.isEmpty()) {
        bool ok = false;
        // Parsing in 64 bits lets a number too large for an int still be compared with the range
        // before it is narrowed. Digits that overflow even 64 bits clear ok and are rejected too.
        const qlonglong n = trimmed.toLongLong(&ok);
        accepted = ok && n >= m_spec.minimum && n <= m_spec.maximum;
        if (accepted) report = static_cast<int>(n);
    }
    m_invalid = !accepted;
    m_face->setError(errorText());
    m_field->setAccessibleDescription(errorText().value_or(QString()));
    if (accepted && m_spec.onChanged) m_spec.onChanged(report);
}

// The stored value is always updated, but the field is rewritten only when the owner's value
// really changed, the user is not in the middle of correcting a rejected entry, and the text
// differs. Without the last test, echoing a just typed number would call setText() and move the
// cursor.
void NumberRow::setValue(std::optional<int> value) {
    const std::optional<int> old = m_spec.value;
    m_spec.value = value;
    const QString text = value ? QString::number(*value) : QString();
    if (value != old && !m_invalid && m_field->text() != text) m_field->setText(text);
}

DecimalRow::DecimalRow(DecimalRowSpec spec, QWidget* parent) : QWidget(parent), m_spec(std::move(spec)) {
    setObjectName(m_spec.key);
    setAccessibleName(m_spec.label);
    m_field = new QLineEdit(this);
    m_field->setObjectName(m_spec.key + QStringLiteral("-field"));
    m_field->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_field->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    const bool minus = m_spec.minimum && *m_spec.minimum < 0;
    m_field->setValidator(new QRegularExpressionValidator(
        QRegularExpression(minus ? QStringLiteral("[-0-9.]*") : QStringLiteral("[0-9.]*")), m_field));
    m_field->setAccessibleName(m_spec.label);
    fieldFaceDecoration(m_field, m_spec.emptyLabel);
    if (m_spec.value) m_field->setText(printReal(*m_spec.value));
    m_face = new FieldFace(m_field, nullptr);
    rowAround(this, m_spec.label, m_spec.hint, m_face);
    connect(m_field, &QLineEdit::textEdited, this, &DecimalRow::changed);
}

// With both bounds the text is the range, for instance "0 – 1.5"; with neither it names the rule
// that changed() then applies, a value above zero.
QString DecimalRow::rangeText() const {
    if (m_spec.minimum && m_spec.maximum)
        return trimReal(*m_spec.minimum) + QStringLiteral(" \u2013 ") + trimReal(*m_spec.maximum);
    return QStringLiteral("> 0");
}

std::optional<QString> DecimalRow::errorText() const {
    if (!m_invalid) return std::nullopt;
    return rangeText();
}

void DecimalRow::changed(const QString& text) {
    const QString trimmed = text.trimmed();
    std::optional<double> report;
    bool accepted = true;
    if (!trimmed.isEmpty()) {
        bool ok = false;
        const double x = trimmed.toDouble(&ok);
        // NaN compares false against both bounds and would pass the range test below, so
        // finiteness is checked first.
        accepted = ok && std::isfinite(x);
        if (accepted) {
            // Bounds are inclusive and each is tested only if present. With no bounds at all the
            // value must be strictly positive, so 0 is rejected there but accepted when the
            // minimum is 0.
            if (m_spec.minimum || m_spec.maximum) {
                if (m_spec.minimum && x < *m_spec.minimum) accepted = false;
                if (m_spec.maximum && x > *m_spec.maximum) accepted = false;
            } else {
                accepted = x > 0;
            }
        }
        if (accepted) report = x;
    }
    m_invalid = !accepted;
    m_face->setError(errorText());
    m_field->setAccessibleDescription(errorText().value_or(QString()));
    if (accepted && m_spec.onChanged) m_spec.onChanged(report);
}

// Follows the same rules as NumberRow::setValue(), with the text formed by printReal(), so 1 is
// displayed as "1.0".
void DecimalRow::setValue(std::optional<double> value) {
    const std::optional<double> old = m_spec.value;
    m_spec.value = value;
    const QString text = value ? printReal(*value) : QString();
    if (value != old && !m_invalid && m_field->text() != text) m_field->setText(text);
}

// Lists the theme's family first and the common fallbacks after it, without repeating one: a theme
// family of "Menlo" yields Menlo, Consolas, monospace.
QStringList monospaceFamilies(const QWidget* context) {
    QStringList families;
    const QString kit = appThemeOf(context).monospaceFamily;
    if (!kit.isEmpty()) families << kit;
    for (const QString& family : {QStringLiteral("Consolas"), QStringLiteral("Menlo"), QStringLiteral("monospace")}) {
        if (!families.contains(family)) families << family;
    }
    return families;
}

TextBlockRow::TextBlockRow(TextBlockRowSpec spec, QWidget* parent) : QWidget(parent), m_spec(std::move(spec)) {
    setObjectName(m_spec.key);
    setAccessibleName(m_spec.label);
    const AppTheme& theme = appThemeOf(parent);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(4);
    QLabel* title = styledLabel(this, m_spec.label, theme.text.bodyLarge.withWeight(500));
    QFont titleFont = theme.fontFor(theme.text.bodyLarge.withWeight(500));
    titleFont.setPixelSize(15);
    title->setFont(titleFont);
    title->setWordWrap(true);
    layout->addWidget(title);
    if (!m_spec.hint.isEmpty()) {
        QLabel* hint = styledLabel(this, m_spec.hint, theme.text.bodySmall, LabelTone::muted);
        hint->setWordWrap(true);
        layout->addWidget(hint);
    }
    layout->addSpacing(6);
    m_field = new QPlainTextEdit(this);
    m_field->setObjectName(m_spec.key + QStringLiteral("-field"));
    m_field->setAccessibleName(m_spec.label);
    // Tab moves on to the next widget instead of typing a tab character, so keyboard users are not
    // caught in the field.
    m_field->setTabChangesFocus(true);
    m_field->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    if (m_spec.placeholder) m_field->setPlaceholderText(*m_spec.placeholder);
    if (m_spec.monospace) {
        QFont mono = theme.fontFor(theme.text.bodyMedium);
        mono.setFamilies(monospaceFamilies(parent));
        mono.setStyleHint(QFont::Monospace);
        m_field->setFont(mono);
    } else {
        m_field->setFont(theme.fontFor(theme.text.bodyMedium));
    }
    m_field->setInputMethodHints(m_spec.singleLine ? Qt::ImhNone : Qt::ImhMultiLine);
    // Filled before textChanged is connected, so the initial text is not reported as an edit. For
    // the same reason the constructor has to call fitHeight() itself at the end.
    m_field->setPlainText(m_spec.text);
    layout->addWidget(m_field);
    m_note = styledLabel(this, m_spec.note.value_or(QString()), theme.text.bodySmall);
    // The error colour of text (the palette's danger colour is a fill).
    applyTextStyle(m_note, theme, theme.text.bodySmall, theme.error);
    m_note->setObjectName(m_spec.key + QStringLiteral("-note"));
    m_note->setWordWrap(true);
    m_note->setVisible(m_spec.note.has_value());
    layout->addWidget(m_note);
    connect(m_field, &QPlainTextEdit::textChanged, this, &TextBlockRow::changed);
    fitHeight();
}

void TextBlockRow::fitHeight() {
    const QFontMetrics metrics(m_field->font());
    const int frame = 2 * m_field->frameWidth() + static_cast<int>(2 * m_field->document()->documentMargin());
    // For a QPlainTextEdit the document layout gives its height in visual lines, not pixels, hence
    // the multiplication by the line spacing below. With limits 2 and 6, nine lines are shown as
    // six and the rest scrolls. std::clamp requires the lower limit not to exceed the upper one.
    const int lines = std::clamp(m_field->document()->documentLayout()->documentSize().toSize().height(),
                                 std::max(1, m_spec.minLines), std::max(1, m_spec.maxLines));
    m_field->setFixedHeight(metrics.lineSpacing() * lines + frame + 2);
}

void TextBlockRow::changed() {
    // setPlainText() emits textChanged synchronously, so this method would be entered again for
    // its own correction or for setText(). The flag drops those calls, which leaves a single
    // report per user edit.
    if (m_editing) return;
    QString text = m_field->toPlainText();
    QString kept = text;
    // Line breaks go before the length is measured, so they do not use up the limit: "ab", a break
    // and "cd" with a limit of 4 keeps "abcd". A limit of zero or less means no limit.
    if (m_spec.singleLine) kept.remove(QLatin1Char('\r')).remove(QLatin1Char('\n')).remove(QChar(0x2029));
    if (m_spec.maxLength > 0 && kept.size() > m_spec.maxLength) kept.truncate(m_spec.maxLength);
    if (kept != text) {
        // Put back what may be kept, with the cursor where the typing ended.
        const int cursor = std::min(static_cast<int>(kept.size()), m_field->textCursor().position());
        m_editing = true;
        m_field->setPlainText(kept);
        // setPlainText() puts the cursor back at the start, so it is restored here. The position
        // was capped at the new length because QTextCursor does not accept one past the end.
        QTextCursor at = m_field->textCursor();
        at.setPosition(cursor);
        m_field->setTextCursor(at);
        m_editing = false;
    }
    m_spec.text = kept;
    fitHeight();
    if (m_spec.onChanged) m_spec.onChanged(kept);
}

// Returning early on equal text preserves the cursor and the undo history, both of which
// setPlainText() resets. Since the flag makes changed() return at once, the height is fitted here
// and onChanged is not called.
void TextBlockRow::setText(const QString& text) {
    m_spec.text = text;
    if (m_field->toPlainText() == text) return;
    m_editing = true;
    m_field->setPlainText(text);
    m_editing = false;
    fitHeight();
}

// Presence decides visibility, not content: nullopt hides the label so that it takes no space,
// while an empty string still shows it.
void TextBlockRow::setNote(std::optional<QString> note) {
    m_spec.note = std::move(note);
    m_note->setText(m_spec.note.value_or(QString()));
    m_note->setVisible(m_spec.note.has_value());
}

SliderLine::SliderLine(int value, int minimum, int maximum, std::function<QString(int)> labelOf,
                       std::function<void(int)> onChanged, QWidget* parent)
    : QWidget(parent) {
    const AppTheme& theme = appThemeOf(parent);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 0, 16, 10);
    layout->setSpacing(12);
    m_slider = new QSlider(Qt::Horizontal, this);
    m_slider->setObjectName(QStringLiteral("slider"));
    // labelOf is called here without a test, so it must not be empty, and it must be used before
    // it is moved into the lambda below. onChanged may be empty.
    const QString label = labelOf(value);
    m_slider->setAccessibleName(label);
    // With no room between the ends the slider still has one step to show.
    m_slider->setRange(minimum, maximum > minimum ? maximum : minimum + 1);
    m_slider->setSingleStep(1);
    // One page is an eighth of the range, so 0 to 32 moves by 4; a short range such as 0 to 5
    // would round down to 0 and is raised to 1.
    m_slider->setPageStep(std::max(1, (maximum - minimum) / 8));
    // Set after the range, since QSlider limits a value to the range in force and its default ends
    // at 99. It also precedes the connect, so the starting position is not reported.
    m_slider->setValue(value);
    layout->addWidget(m_slider, 1);
    m_label = styledLabel(this, label, theme.text.bodyMedium, LabelTone::muted);
    m_label->setObjectName(QStringLiteral("slider-label"));
    m_label->setFixedWidth(96);
    m_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(m_label);
    // QSlider tracks by default, so this runs for each position passed while dragging, not just on
    // release; onChanged should be cheap enough for that.
    connect(m_slider, &QSlider::valueChanged, this,
            [this, labelOf = std::move(labelOf), onChanged = std::move(onChanged)](int position) {
                m_label->setText(labelOf(position));
                m_slider->setAccessibleName(m_label->text());
                if (onChanged) onChanged(position);
            });
}

LayersRow::LayersRow(LayersRowSpec spec, QWidget* parent) : QWidget(parent), m_spec(std::move(spec)) {
    setObjectName(m_spec.key);
    setAccessibleName(m_spec.label);
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    std::vector<std::pair<int, QString>> choices;
    choices.emplace_back(static_cast<int>(LayersMode::automatic), m_spec.automaticLabel.value_or(l10n.optionAuto()));
    if (m_spec.noneLabel) choices.emplace_back(static_cast<int>(LayersMode::none), *m_spec.noneLabel);
    choices.emplace_back(static_cast<int>(LayersMode::all), l10n.optionAllLayers());
    // The custom choice needs a known layer count, which supplies both its starting value and the
    // upper end of the slider.
    if (m_spec.layerCount) choices.emplace_back(static_cast<int>(LayersMode::custom), l10n.optionCustomLayers());
    const std::optional<int> count = m_spec.layerCount;
    auto report = m_spec.onChanged;
    m_row = new OptionRow({.key = m_spec.key + QStringLiteral("-mode"),
                           .title = m_spec.label,
                           .description = m_spec.hint,
                           .value = QVariant::fromValue(static_cast<int>(mode())),
                           .options = optionsOf(choices),
                           .onChanged = onChangedOf<int>([report, count](int chosen) {
                               if (!report) return;
                               // Translates a mode back into the value that mode() reads: nullopt
                               // for automatic, 0 for none, -1 for all. Both places must change
                               // together. Custom starts in the middle, so 33 layers report 16.
                               switch (static_cast<LayersMode>(chosen)) {
                                   case LayersMode::automatic:
                                       report(std::nullopt);
                                       break;
                                   case LayersMode::none:
                                       report(0);
                                       break;
                                   case LayersMode::all:
                                       report(-1);
                                       break;
                                   case LayersMode::custom:
                                       report(count ? static_cast<int>(*count / 2) : 1);
                                       break;
                               }
                           })},
                          this);
    layout->addWidget(m_row);
    // The callback above only reports a choice; whether there is a slider is decided here from the
    // value passed to the constructor. Custom mode implies that a value is present, so
    // dereferencing it is valid.
    if (mode() == LayersMode::custom && count) {
        const int value = std::clamp(*m_spec.value, 0, *count);
        // When a "none" choice exists, 0 belongs to it and the slider starts at 1; otherwise 0 is
        // an ordinary position. The label lambda refers to the localization object itself, which
        // must therefore outlive the slider.
        m_slider = new SliderLine(
            value, m_spec.noneLabel ? 1 : 0, *count,
            [&l10n, count = *count](int at) { return l10n.layersOf(at, count); },
            [report](int position) {
                if (report) report(position);
            },
            this);
        layout->addWidget(m_slider);
    }
}

// The special values are tested before falling through to custom. A 0 means none only if the row
// offers that choice; without noneLabel it is a custom count of zero.
LayersMode LayersRow::mode() const {
    if (!m_spec.value) return LayersMode::automatic;
    if (*m_spec.value == -1) return LayersMode::all;
    if (*m_spec.value == 0 && m_spec.noneLabel) return LayersMode::none;
    return LayersMode::custom;
}

ExpertsRow::ExpertsRow(ExpertsRowSpec spec, QWidget* parent) : QWidget(parent), m_spec(std::move(spec)) {
    setObjectName(m_spec.key);
    setAccessibleName(m_spec.label);
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Serves both as the number shown in the default choice and as the first custom value, so
    // switching to custom starts from what was displayed, or from 1 if no default is known.
    const int fallback = m_spec.defaultUsed.value_or(1);
    auto report = m_spec.onChanged;
    const std::vector<std::pair<bool, QString>> choices{
        {false, l10n.optionModelDefaultValue(QString::number(fallback))}, {true, l10n.optionCustom()}};
    m_row = new OptionRow({.key = m_spec.key + QStringLiteral("-mode"),
                           .title = m_spec.label,
                           .description = m_spec.hint,
                           .value = QVariant::fromValue(m_spec.value.has_value()),
                           .options = optionsOf(choices),
                           .onChanged = onChangedOf<bool>([report, fallback](bool custom) {
                               if (!report) return;
                               if (custom) {
                                   report(fallback);
                               } else {
                                   report(std::nullopt);
                               }
                           })},
                          this);
    layout->addWidget(m_row);
    // Having a value is what makes the row custom, even if it equals the default. With one expert
    // or fewer there is nothing to slide over, and the test also guarantees valid limits for the
    // clamp: a stored 12 with 8 experts is shown as 8.
    if (m_spec.value && m_spec.experts > 1) {
        const int value = std::clamp(*m_spec.value, 1, m_spec.experts);
        m_slider = new SliderLine(
            value, 1, m_spec.experts, [&l10n, experts = m_spec.experts](int at) { return l10n.expertsOf(at, experts); },
            [report](int position) {
                if (report) report(position);
            },
            this);
        layout->addWidget(m_slider);
    }
}

PathListRow::PathListRow(PathListRowSpec spec, QWidget* parent) : QWidget(parent), m_spec(std::move(spec)) {
    setObjectName(m_spec.key);
    setAccessibleName(m_spec.label);
    const AppTheme& theme = appThemeOf(parent);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_add = keyedButton(nullptr, ButtonKind::outlined, m_spec.addLabel, m_spec.key + QStringLiteral("-add"));
    m_add->setEnabled(m_spec.canAdd);
    // The callback is copied into the lambda and may be empty, in which case a click does nothing.
    connect(m_add, &QPushButton::clicked, this, [onAdd = m_spec.onAdd] {
        if (onAdd) onAdd();
    });
    layout->addWidget(new SettingRow({.title = m_spec.label, .description = m_spec.hint, .trailing = m_add}, this));
    for (int index = 0; index < m_spec.paths.size(); ++index) {
        const QString path = m_spec.paths[index];
        auto* line = new QWidget(this);
        line->setObjectName(m_spec.key + QStringLiteral("-path-") + QString::number(index));
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(16, 0, 10, 8);
        row->setSpacing(8);
        QLabel* text = styledLabel(line, path, theme.text.bodySmall, LabelTone::muted);
        text->setWordWrap(true);
        // Limits the wrapped path to about two lines: a line height of 15.6 gives 31.2, rounded up
        // to 32, plus 2 pixels. The tooltip carries the full path for those cut short.
        text->setMaximumHeight(static_cast<int>(std::ceil(2 * theme.text.bodySmall.lineHeight())) + 2);
        text->setToolTip(path);
        row->addWidget(text, 1);
        auto* remove = new QToolButton(line);
        remove->setObjectName(m_spec.key + QStringLiteral("-remove-") + QString::number(index));
        remove->setAutoRaise(true);
        remove->setToolTip(m_spec.removeTooltip);
        // The path is part of the accessible name because the remove buttons would otherwise all
        // be announced alike.
        remove->setAccessibleName(m_spec.removeTooltip + QStringLiteral(" ") + path);
        remove->setIconSize(QSize(18, 18));
        remove->setIcon(QIcon(appIcon(AppIcon::close, theme.onSurfaceVariant, 18, devicePixelRatioF())));
        // Captures the path by value, since the loop variable is gone by the time of the click.
        // The owner is told which path to remove, not which index, so equal entries cannot be told
        // apart by this callback.
        connect(remove, &QToolButton::clicked, this, [onRemove = m_spec.onRemove, path] {
            if (onRemove) onRemove(path);
        });
        row->addWidget(remove, 0, Qt::AlignTop);
        layout->addWidget(line);
    }
}

}  // namespace vorblen
