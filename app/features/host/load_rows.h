// The load settings' own rows: optional whole and real numbers typed into a framed field with a
// range (an entry outside the range keeps the last accepted value and shows the range under the
// field; an empty field reports none), longer texts, layer and expert counts with a slider, and a
// list of file paths. Each row only shows a value and reports changes. Main thread.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSlider;
class QVBoxLayout;

namespace vorblen {

class FieldFace;
class OptionRow;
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

struct TextBlockRowSpec {
    QString label{};
    QString hint{};
    std::optional<QString> note{};  // under the field in the error colour
    QString text{};
    int maxLength = 0;
    std::function<void(const QString&)> onChanged{};
    int minLines = 1;
    int maxLines = 1;
    bool monospace = false;
    bool singleLine = false;  // line breaks are dropped as they are typed or pasted
    std::optional<QString> placeholder{};
    QString key{};
};

// The monospace families in the order tried: the kit's own first.
QStringList monospaceFamilies(const QWidget* context);

class TextBlockRow : public QWidget {
    Q_OBJECT
public:
    TextBlockRow(TextBlockRowSpec spec, QWidget* parent);
    // A text from outside: replaces the field's text when it differs.
    void setText(const QString& text);
    void setNote(std::optional<QString> note);
    QPlainTextEdit* field() const { return m_field; }
    QLabel* noteLabel() const { return m_note; }

private:
    void changed();
    void fitHeight();

    TextBlockRowSpec m_spec;
    QPlainTextEdit* m_field;
    QLabel* m_note;
    bool m_editing = false;
};

// A slider over whole steps with its label in a column on the right; the label follows the
// slider while it moves, as the row it belongs to is not built anew for each step.
class SliderLine : public QWidget {
    Q_OBJECT
public:
    SliderLine(int value, int minimum, int maximum, std::function<QString(int)> labelOf,
               std::function<void(int)> onChanged, QWidget* parent);
    QSlider* slider() const { return m_slider; }
    QLabel* label() const { return m_label; }

private:
    QSlider* m_slider;
    QLabel* m_label;
};

struct LayersRowSpec {
    QString label{};
    std::optional<QString> hint{};
    std::optional<int> value{};  // -1: all layers
    std::optional<int> layerCount{};
    std::optional<QString> automaticLabel{};
    std::optional<QString> noneLabel{};  // offers a none choice (0)
    std::function<void(std::optional<int>)> onChanged{};
    QString key{};
};

enum class LayersMode { automatic, none, all, custom };

class LayersRow : public QWidget {
    Q_OBJECT
public:
    LayersRow(LayersRowSpec spec, QWidget* parent);
    LayersMode mode() const;
    OptionRow* optionRow() const { return m_row; }
    SliderLine* sliderLine() const { return m_slider; }

private:
    LayersRowSpec m_spec;
    OptionRow* m_row;
    SliderLine* m_slider = nullptr;
};

struct ExpertsRowSpec {
    QString label{};
    QString hint{};
    std::optional<int> value{};
    std::optional<int> defaultUsed{};
    int experts = 0;
    std::function<void(std::optional<int>)> onChanged{};
    QString key{};
};

class ExpertsRow : public QWidget {
    Q_OBJECT
public:
    ExpertsRow(ExpertsRowSpec spec, QWidget* parent);
    OptionRow* optionRow() const { return m_row; }
    SliderLine* sliderLine() const { return m_slider; }

private:
    ExpertsRowSpec m_spec;
    OptionRow* m_row;
    SliderLine* m_slider = nullptr;
};

struct PathListRowSpec {
    QString label{};
    QString hint{};
    QStringList paths{};
    QString addLabel{};
    QString removeTooltip{};
    bool canAdd = true;
    std::function<void()> onAdd{};
    std::function<void(const QString&)> onRemove{};
    QString key{};
};

// The paths in order, each with a remove button keyed "<key>-remove-<index>".
class PathListRow : public QWidget {
    Q_OBJECT
public:
    PathListRow(PathListRowSpec spec, QWidget* parent);
    QPushButton* addButton() const { return m_add; }

private:
    PathListRowSpec m_spec;
    QPushButton* m_add;
};

}  // namespace vorblen
