// A capsule with a short status text and an optional icon; `tint` and `onTint` unless colours are
// given. The text is cut with an ellipsis when space runs out. Main thread.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>
#include <optional>

#include "app/ui/app_icons.h"

namespace vorblen {

struct StatusPillSpec {
    QString text{};
    AppIcon icon = AppIcon::none;
    std::optional<QColor> fill{};
    std::optional<QColor> color{};  // of text and icon
    QString key{};
};

class StatusPill : public QWidget {
    Q_OBJECT
public:
    StatusPill(StatusPillSpec spec, QWidget* parent);
    QColor fillColor() const;
    QColor textColor() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont textFont() const;

    StatusPillSpec m_spec;
};

}  // namespace vorblen
