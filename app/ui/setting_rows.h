// The rows of every settings screen: a title, an optional description and a value or control at
// the end (SettingRow), with a switch (SwitchRow), or one of several values (OptionRow: segments
// when few fit inline, else a select face with a drop-down list; a choice sheet in the touch look).
// Each row is built from a spec and re-rendered whole by setSpec. Values are QVariants; the typed
// helpers keep screens on their enums. Rows with an action, switches, segments and select faces
// take the keyboard (Space or Enter acts, Alt+Down opens a select face); FieldFace takes none.
// Main thread.
#pragma once

#include <QColor>
#include <QString>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "app/ui/app_icons.h"

class QLabel;
class QLineEdit;
class QPainter;
class QHBoxLayout;

namespace vorblen {

class BalancedText;
struct TextStyle;

using OptionList = std::vector<std::pair<QVariant, QString>>;

struct SettingRowSpec {
    QString title{};
    std::optional<QString> description{};
    QWidget* trailing = nullptr;  // taken by the row
    std::optional<QString> value{};
    std::function<void()> onTap{};
    bool enabled = true;
    AppIcon icon = AppIcon::none;  // touch form only
    std::optional<QString> summary{};
    QString key{};
    bool chevron = false;  // a trailing chevron after the rest
};

// The touch form's line under the title, and whether the description hides behind an
// information button.
struct TouchSummary {
    std::optional<QString> text;
    bool infoButton = false;
};
TouchSummary touchSummary(const SettingRowSpec& spec, bool valueInline);

class SettingRow : public QWidget {
    Q_OBJECT
public:
    SettingRow(SettingRowSpec spec, QWidget* parent);
    void setSpec(SettingRowSpec spec);
    const SettingRowSpec& spec() const { return m_spec; }
    bool touchForm() const;
    bool tappable() const { return m_spec.onTap && m_spec.enabled; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void render();
    void clear();

    SettingRowSpec m_spec;
    QWidget* m_body = nullptr;
};

// A switch: the theme's, scaled into 42 x 26 on the desktop.
class AppSwitch : public QWidget {
    Q_OBJECT
public:
    AppSwitch(bool value, std::function<void(bool)> onChanged, QWidget* parent);
    void setValue(bool value);
    bool value() const { return m_value; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool m_value;
    std::function<void(bool)> m_onChanged;
};

struct SwitchRowSpec {
    QString title{};
    std::optional<QString> description{};
    bool value = false;
    std::function<void(bool)> onChanged{};  // empty: disabled
    AppIcon icon = AppIcon::none;
    std::optional<QString> summary{};
    QString key{};
};

// Announced as a check box named by its title; a tap anywhere on it flips the value.
class SwitchRow : public SettingRow {
    Q_OBJECT
public:
    SwitchRow(SwitchRowSpec spec, QWidget* parent);
    void setSpec(SwitchRowSpec spec);
    AppSwitch* appSwitch() const { return m_switch; }

private:
    SettingRowSpec rowSpec();

    SwitchRowSpec m_switchSpec;
    AppSwitch* m_switch = nullptr;
};

struct SegmentedChoiceSpec {
    QVariant value{};
    OptionList options{};
    std::function<void(const QVariant&)> onChanged{};
    std::function<QString(const QVariant&)> keyOf{};
    QString title{};  // the group's accessible name
};

class SegmentedChoice : public QWidget {
    Q_OBJECT
public:
    SegmentedChoice(SegmentedChoiceSpec spec, QWidget* parent);
    QWidget* segment(int index) const;
    int count() const { return static_cast<int>(m_segments.size()); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SegmentedChoiceSpec m_spec;
    std::vector<QWidget*> m_segments;
};

struct OptionRowSpec {
    QString key{};
    QString title{};
    std::optional<QString> description{};
    QVariant value{};
    OptionList options{};
    std::function<void(const QVariant&)> onChanged{};  // empty: disabled
    AppIcon icon = AppIcon::none;
    std::optional<QString> summary{};
    bool inlineChoice = false;  // may show its options as segments
};

class SelectFace;

class OptionRow : public SettingRow {
    Q_OBJECT
public:
    OptionRow(OptionRowSpec spec, QWidget* parent);
    void setSpec(OptionRowSpec spec);
    // The label of the first option with the row's value, or empty.
    QString currentLabel() const;
    SegmentedChoice* segments() const { return m_segments; }
    SelectFace* selectFace() const { return m_face; }

private:
    SettingRowSpec rowSpec();
    void openChoiceSheet();

    OptionRowSpec m_optionSpec;
    SegmentedChoice* m_segments = nullptr;
    SelectFace* m_face = nullptr;
};

// Typed forms of an option row's values and callbacks.
template <typename T>
OptionList optionsOf(const std::vector<std::pair<T, QString>>& options) {
    OptionList list;
    for (const auto& [value, label] : options) list.emplace_back(QVariant::fromValue(value), label);
    return list;
}
template <typename T>
std::function<void(const QVariant&)> onChangedOf(std::function<void(T)> onChanged) {
    if (!onChanged) return {};
    return [onChanged = std::move(onChanged)](const QVariant& value) { onChanged(value.value<T>()); };
}

// The drop-down's face: the current label and an arrow, framed like a field.
class SelectFace : public QWidget {
    Q_OBJECT
public:
    SelectFace(const QString& title, QWidget* parent);
    void setState(const QString& label, bool enabled);
    void setOptions(OptionList options, QVariant value, std::function<void(const QVariant&)> onChanged);
    bool isOpen() const { return m_open; }
    // Opens the list below the face on the current value.
    void open();
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QString m_label;
    bool m_enabled = true;
    bool m_open = false;
    OptionList m_options;
    QVariant m_value;
    std::function<void(const QVariant&)> m_onChanged;
};

// body medium at 13.5 px, line height 1.3, weight 500.
TextStyle fieldFaceTextStyle(const QWidget* context);
// A field inside a FieldFace: no frame of its own, 12 x 9 padding, the hint at weight 400.
void fieldFaceDecoration(QLineEdit* field, const QString& hint);

struct FieldBox {
    QColor fill;
    QColor border;
    double borderWidth = 1;
    double radius = 10;
    QColor shadow;  // invalid: none; offset (0, 1), blur 2
};
FieldBox fieldFaceBox(const QWidget* context, bool focused, bool hovered, bool enabled = true, bool error = false);
void paintFieldBox(QPainter& painter, const QRectF& rect, const FieldBox& box);

// A text field framed for a settings row, 184 px wide, with an optional error under it. It follows
// the pointer and the field's focus without taking focus itself.
class FieldFace : public QWidget {
    Q_OBJECT
public:
    FieldFace(QLineEdit* field, QWidget* parent);
    void setError(std::optional<QString> error);
    QLineEdit* field() const { return m_field; }
    FieldBox box() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QLineEdit* m_field;
    QWidget* m_frame;
    QLabel* m_error;
    std::optional<QString> m_errorText;
    bool m_hovered = false;
};

}  // namespace vorblen
