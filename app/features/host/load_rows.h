// The load settings' own rows: optional whole and real numbers typed into a framed field with a
// range. An entry outside the range keeps the last accepted value and shows the range under the
// field; an empty field reports none. Main thread.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class QLineEdit;

namespace vorblen {

class FieldFace;
class SettingRow;

// The digits in groups of three from the right, with "," between them (131072: "131,072").
QString groupDigits(qint64 value);

struct NumberRowSpec {
    QString label{};
    std::optional<QString> hint{};
    std::optional<int> value{};
    std::optional<int> automatic{};
    std::optional<QString> emptyLabel{};
    int minimum = 0;
    int maximum = 0;
    std::function<void(std::optional<int>)> onChanged{};
    QString key{};
};

class NumberRow : public QWidget {
    Q_OBJECT
public:
    NumberRow(NumberRowSpec spec, QWidget* parent);
    // A value from outside (a reset): shown unless an entry is being corrected.
    void setValue(std::optional<int> value);
    QLineEdit* field() const { return m_field; }
    bool invalid() const { return m_invalid; }
    std::optional<QString> errorText() const;

private:
    void changed(const QString& text);

    NumberRowSpec m_spec;
    QLineEdit* m_field;
    FieldFace* m_face;
    bool m_invalid = false;
};

struct DecimalRowSpec {
    QString label{};
    std::optional<QString> hint{};
    std::optional<double> value{};
    QString emptyLabel{};
    std::optional<double> minimum{};
    std::optional<double> maximum{};
    std::function<void(std::optional<double>)> onChanged{};
    QString key{};
};

class DecimalRow : public QWidget {
    Q_OBJECT
public:
    DecimalRow(DecimalRowSpec spec, QWidget* parent);
    void setValue(std::optional<double> value);
    QLineEdit* field() const { return m_field; }
    bool invalid() const { return m_invalid; }
    std::optional<QString> errorText() const;

private:
    void changed(const QString& text);
    QString rangeText() const;

    DecimalRowSpec m_spec;
    QLineEdit* m_field;
    FieldFace* m_face;
    bool m_invalid = false;
};

}  // namespace vorblen
