// One row of the Models page: the radio of the model, its name and hint line, badges, the
// load-settings button and the row menu. The page keeps one row per model id and hands it each
// new state; the row redraws only when its model, selection, engine status or average speed
// changed. Main thread.
#pragma once

#include <QPointer>
#include <QWidget>
#include <optional>

#include "app/host/host_state.h"
#include "app/models/local_model.h"

class QButtonGroup;
class QHBoxLayout;
class QLabel;
class QMenu;
class QRadioButton;
class QToolButton;

namespace vorblen {

class AppLocalizations;

class ModelRow : public QWidget {
    Q_OBJECT
public:
    struct Shown {
        LocalModel model;
        bool selected = false;
        EngineStatus status = EngineStatus::stopped;
        std::optional<double> speed;
        bool operator==(const Shown&) const = default;
    };

    ModelRow(QButtonGroup* radios, QWidget* parent);

    // Returns whether the row redrew.
    bool show(const Shown& shown);
    const Shown& shown() const { return *m_shown; }
    int redrawsForTesting() const { return m_redraws; }
    QRadioButton* radio() const { return m_radio; }
    QMenu* menu() const { return m_menu; }
    // Whether the row takes a selection now: stopped, and neither an embedding nor an image model.
    bool selectable() const;
    // Puts the row's controls after the widget in the Tab order; answers the last of them.
    QWidget* chainTabOrder(QWidget* after);

Q_SIGNALS:
    void selectRequested(const QString& id);
    void loadSettingsRequested(const QString& id);
    // "add-mmproj", "drop-mmproj" or "remove".
    void menuChosen(const QString& id, const QString& value);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void redraw();

    std::optional<Shown> m_shown;
    QRadioButton* m_radio;
    QLabel* m_name;
    QLabel* m_hint;
    QHBoxLayout* m_badges;
    QToolButton* m_loadSettings;
    QToolButton* m_more;
    QMenu* m_menu;
    int m_redraws = 0;
};

// The hint line under a model's name, parts joined by " · ".
QString modelHintText(const AppLocalizations& l10n, const LocalModel& model, std::optional<double> speed);
ModelKind modelKindOf(const LocalModel& model);

}  // namespace vorblen
