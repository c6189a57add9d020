// Small builders the host pages share so that every label and button takes its look from the
// theme: a label of a text style and colour, a button of a kind with a key, a switch row, a thin
// divider. Main thread.
#pragma once

#include <QColor>
#include <QCoroTask>
#include <QLabel>
#include <QList>
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

#include "app/core/app_scope.h"
#include "app/models/local_model.h"
#include "app/ui/app_icons.h"
#include "app/ui/app_style.h"

class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace vorblen {

struct TextStyle;

enum class LabelTone { normal, muted, warning, danger };

QLabel* styledLabel(QWidget* parent, const QString& text, const TextStyle& style, LabelTone tone = LabelTone::normal);
QPushButton* keyedButton(QWidget* parent, ButtonKind kind, const QString& text, const QString& key,
                         AppIcon icon = AppIcon::none);
QWidget* dividerLine(QWidget* parent);

// Rows in one card with thin dividers between them (null rows skipped), added to the layout.
QWidget* addRowCard(QVBoxLayout* layout, QWidget* pane, const std::vector<QWidget*>& rows, const QString& key = {});
// A section label over the next card.
void addSectionHeading(QVBoxLayout* layout, QWidget* pane, const QString& text);
// The shown widgets under the widget that take Tab, in the order its layouts place them.
QList<QWidget*> focusableInLayoutOrder(QWidget* widget);

class DialogRoute;

// A dialog of one listed model, opened over the context's overlay host; completes when it closes,
// at once when the id is not listed.
using ModelDialogMaker = std::function<QWidget*(AppScope& scope, const LocalModel& model, DialogRoute& route)>;
QCoro::Task<> showModelDialog(QWidget* context, AppScope& scope, QString modelId, ModelDialogMaker make);
// A dialog header's close button: the close icon, named and tipped with the label; dismisses
// the route.
QToolButton* dialogCloseButton(QWidget* parent, const QString& key, const QString& label, DialogRoute* route);
// A frameless, see-through scroll area for a dialog's content, scrolling only up and down.
QScrollArea* dialogScrollArea(QWidget* parent, const QString& key, const QString& name);

// A host page's column under its heading, scrolling in the page at the readable width. The
// column is built inside the page, so that what it holds finds the theme and texts as it is made;
// `finish` puts it in the scroll area once it is filled.
struct PageColumn {
    QScrollArea* scroll;
    QWidget* content;
    QVBoxLayout* column;
    void finish();
};
PageColumn pageColumn(QWidget* page, const QString& title, const QString& headingKey);

// One line cut with an ellipsis at the width it is given; the whole text is its accessible name.
class OneLineLabel : public QLabel {
public:
    using QLabel::QLabel;
    void setFullText(const QString& text);
    const QString& fullText() const { return m_full; }
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();
    QString m_full;
};

// The coloured dot before a service card's title.
class StatusDot : public QWidget {
public:
    StatusDot(QColor color, QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_color;
};

}  // namespace vorblen
