// The chat screen's title: what the chat talks to (the model in use, the link's state, or a model
// switch in progress) with a status dot, and, while connected with no switch running, the button
// that opens the model menu. The model sheet lists the host's text and image models. Main thread.
#pragma once

#include <QColor>
#include <QCoroTask>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "app/chat/device_state.h"
#include "app/chat/host_info.h"
#include "app/features/device/route_status.h"

class QLabel;
class QVariantAnimation;

namespace vorblen {

class AppLocalizations;
class AppTheme;
class MiniRouteButton;
class Spinner;

struct HostTitleLook {
    QString text;
    QColor colour;
    bool switching = false;
};

// The first rule that applies: a switch, drawing, the running model, connected, connecting, offline.
HostTitleLook hostTitleLook(const AppLocalizations& l10n, const AppTheme& theme, const DeviceState& state,
                            bool drawingShown, const std::optional<QString>& switchingTo);

class HostTitle : public QWidget {
    Q_OBJECT
public:
    explicit HostTitle(QWidget* parent);
    // openMenu empty: plain text, no chevron, no button.
    void setInputs(const DeviceState& state, bool drawingShown, const std::optional<QString>& switchingTo,
                   std::function<void()> openMenu);
    // The touch look's mini route under the title; none: no route line.
    void setRoute(const std::optional<RouteSnapshot>& route, std::function<void()> openDetails);
    MiniRouteButton* miniRoute() const { return m_miniRoute; }
    bool dotShown() const;
    QString text() const { return m_look.text; }
    // The dot's colour now (between two colours while it changes).
    QColor dotColour() const { return m_dot; }
    QColor targetColour() const { return m_look.colour; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setDot(const QColor& colour);

    HostTitleLook m_look;
    std::function<void()> m_openMenu;
    QWidget* m_row;
    QWidget* m_dotView;
    Spinner* m_spinner;
    QLabel* m_label;
    QLabel* m_chevron;
    MiniRouteButton* m_miniRoute = nullptr;
    std::function<void()> m_openDetails;
    bool m_touch = false;
    QVariantAnimation* m_fade;
    QColor m_dot;
    bool m_hasLook = false;
};

// What the model menu offers for this host.
struct ModelMenuLists {
    std::vector<HostModelOption> text;
    std::vector<HostModelOption> image;
    std::optional<QString> currentText;
    std::optional<QString> currentImage;
    bool drawing = false;
    bool locked = false;
};

ModelMenuLists modelMenuLists(const HostInfo& info, bool drawing);

struct ModelChoice {
    HostModelOption option;
    bool image = false;
};

// The sheet; none when dismissed.
QCoro::Task<std::optional<ModelChoice>> showModelSheet(QWidget* context, ModelMenuLists lists);

}  // namespace vorblen
