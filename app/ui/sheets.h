// Bottom sheets: showSeaSheet opens one in the overlay host of the dialogs (at most 80 % of the
// window's height; the rows scroll under a fixed title), showActionSheet lists menu entries and
// answers the picked entry's value, showChoiceSheet picks one of several values and answers it in
// a Picked, so that an empty value differs from a dismissal. Escape or a click on the barrier
// dismisses; no nested event loop. Values are QVariants; sheetValue and the typed helpers convert
// them back for screens with enums. Main thread.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "app/ui/app_dialog.h"
#include "app/ui/app_icons.h"

class QLabel;
class QVBoxLayout;

namespace vorblen {

class BalancedText;

// One menu entry, for sheets and (through showAppMenu) popovers.
struct SheetAction {
    QVariant value{};
    AppIcon icon = AppIcon::none;
    QString label{};
    bool destructive = false;
    std::optional<QString> subtitle{};
    bool radio = false;  // one of a single-choice group
    bool selected = false;
    QString key{};  // the row's objectName
};

enum class SheetMark { none, check, radio };

struct SheetOptionSpec {
    AppIcon icon = AppIcon::none;
    QString label{};
    std::optional<QString> subtitle{};
    bool selected = false;
    bool destructive = false;
    SheetMark mark = SheetMark::none;
    std::function<void()> onTap{};
    QString key{};
};

// A row of a sheet: at least 54 px, the whole row tappable (Space and Enter too).
class SheetOption : public QWidget {
    Q_OBJECT
public:
    SheetOption(SheetOptionSpec spec, QWidget* parent);
    void setSpec(SheetOptionSpec spec);
    const SheetOptionSpec& spec() const { return m_spec; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void render();

    SheetOptionSpec m_spec;
    QLabel* m_label;
    BalancedText* m_subtitle;
};

// Rows shown as one card, with dividers indented 18 px.
class SheetCard : public QWidget {
    Q_OBJECT
public:
    SheetCard(std::vector<QWidget*> rows, QWidget* parent);
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<QWidget*> m_rows;
};

// A sheet's caption above a group of rows.
class SheetLabel : public QWidget {
    Q_OBJECT
public:
    SheetLabel(const QString& text, bool first, QWidget* parent);
};

// The sheet's body: the optional title and message, then the children in a scrolling column.
class SheetFrame : public QWidget {
    Q_OBJECT
public:
    SheetFrame(const QString& title, const QString& message, std::vector<QWidget*> children, QWidget* parent);
    QString title() const { return m_title; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

private:
    QString m_title;
    QWidget* m_heading = nullptr;
    QWidget* m_column;
};

// Opens the builder's SheetFrame as a bottom sheet.
QCoro::Task<std::optional<QVariant>> showSeaSheet(QWidget* context, std::function<SheetFrame*(DialogRoute&)> builder);

QCoro::Task<std::optional<QVariant>> showActionSheet(QWidget* context, std::vector<SheetAction> actions,
                                                     QString title = {});

struct Picked {
    QVariant value;
};

struct ChoiceSheetSpec {
    QString title{};
    QString message{};
    QVariant selected{};
    std::vector<std::pair<QVariant, QString>> options{};
    QString keyPrefix = QStringLiteral("choice");
};

// A re-picked current value answers too; a second pick while the first closes is ignored.
QCoro::Task<std::optional<Picked>> showChoiceSheet(QWidget* context, ChoiceSheetSpec spec);

template <typename T>
std::optional<T> sheetValue(const std::optional<QVariant>& value) {
    if (!value || !value->canConvert<T>()) return std::nullopt;
    return value->value<T>();
}

}  // namespace vorblen

Q_DECLARE_METATYPE(vorblen::Picked)
