#include "app/features/host/load_rows.h"

#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>
#include <cmath>

#include "app/l10n/app_localizations.h"
#include "app/ui/setting_rows.h"

namespace vorblen {

namespace {

// Whole numbers without a fractional part (5.0 as 5), others as printed (0.5).
QString trimReal(double value) {
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15)
        return QString::number(static_cast<qint64>(value));
    return QString::number(value);
}

// As the platform prints a real: one fractional digit at least (1.0, 0.7).
QString printReal(double value) {
    QString text = QString::number(value);
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e'))) text += QStringLiteral(".0");
    return text;
}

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
    for (int at = digits.size() - 3; at > 0; at -= 3) digits.insert(at, QLatin1Char(','));
    return negative ? QStringLiteral("-") + digits : digits;
}

NumberRow::NumberRow(NumberRowSpec spec, QWidget* parent) : QWidget(parent), m_spec(std::move(spec)) {
    setObjectName(m_spec.key);
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    m_field = new QLineEdit(this);
    m_field->setObjectName(m_spec.key + QStringLiteral("-field"));
    m_field->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_field->setInputMethodHints(Qt::ImhDigitsOnly);
    m_field->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_field));
    m_field->setAccessibleName(m_spec.label);
    const QString placeholder = m_spec.emptyLabel  ? *m_spec.emptyLabel
                                : m_spec.automatic ? l10n.optionAutoValue(QString::number(*m_spec.automatic))
                                                   : l10n.optionAuto();
    fieldFaceDecoration(m_field, placeholder);
    if (m_spec.value) m_field->setText(QString::number(*m_spec.value));
    m_face = new FieldFace(m_field, nullptr);
    rowAround(this, m_spec.label, m_spec.hint, m_face);
    connect(m_field, &QLineEdit::textEdited, this, &NumberRow::changed);
}

std::optional<QString> NumberRow::errorText() const {
    if (!m_invalid) return std::nullopt;
    return QString::number(m_spec.minimum) + QChar(0x2013) + QString::number(m_spec.maximum);
}

void NumberRow::changed(const QString& text) {
    const QString trimmed = text.trimmed();
    std::optional<int> report;
    bool accepted = true;
    if (!trimmed.isEmpty()) {
        bool ok = false;
        const qlonglong n = trimmed.toLongLong(&ok);
        accepted = ok && n >= m_spec.minimum && n <= m_spec.maximum;
        if (accepted) report = static_cast<int>(n);
    }
    m_invalid = !accepted;
    m_face->setError(errorText());
    m_field->setAccessibleDescription(errorText().value_or(QString()));
    if (accepted && m_spec.onChanged) m_spec.onChanged(report);
}

void NumberRow::setValue(std::optional<int> value) {
    const std::optional<int> old = m_spec.value;
    m_spec.value = value;
    const QString text = value ? QString::number(*value) : QString();
    if (value != old && !m_invalid && m_field->text() != text) m_field->setText(text);
}

DecimalRow::DecimalRow(DecimalRowSpec spec, QWidget* parent) : QWidget(parent), m_spec(std::move(spec)) {
    setObjectName(m_spec.key);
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
        accepted = ok && std::isfinite(x);
        if (accepted) {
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

void DecimalRow::setValue(std::optional<double> value) {
    const std::optional<double> old = m_spec.value;
    m_spec.value = value;
    const QString text = value ? printReal(*value) : QString();
    if (value != old && !m_invalid && m_field->text() != text) m_field->setText(text);
}

}  // namespace vorblen
