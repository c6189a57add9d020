// Small builders the device pages share, so that every label and button takes its look from the
// theme: a label of a text style (muted or in the error colour), a keyed button, a thin divider,
// a selectable value, a text field with a label and a leading icon. Main thread.
#pragma once

#include <QString>

#include "app/ui/app_icons.h"
#include "app/ui/app_style.h"
#include "app/ui/touch_look.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace vorblen {

struct TextStyle;

enum class Ink { normal, muted, danger };

QLabel* inkLabel(QWidget* parent, const QString& text, const TextStyle& style, Ink ink = Ink::normal);
QLabel* selectableValue(QWidget* parent, const QString& text, const QString& key = {});
QPushButton* pageButton(QWidget* parent, ButtonKind kind, const QString& text, const QString& key,
                        AppIcon icon = AppIcon::none);
QWidget* thinDivider(QWidget* parent, int indent = 0);

// A labelled single-line field; the field is the answer, its label a sibling above it in `box`.
struct LabelledField {
    QWidget* box = nullptr;
    QLineEdit* field = nullptr;
};
LabelledField labelledField(QWidget* parent, const QString& label, const QString& hint, AppIcon icon,
                            const QString& key);

// The kit's sub-page with its app bar named by the title.
SeaSubPage* namedSubPage(SeaSubPageSpec spec, QWidget* parent);

}  // namespace vorblen
