// The placeholder of an empty list or page: an icon in a 48 px disc, an optional title, the
// message (at most 420 wide) and an optional action button, centred. Main thread.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/ui/app_icons.h"

namespace vorblen {

struct EmptyStateAction {
    QString label{};
    std::function<void()> onPressed{};
    QString key{};
};

struct EmptyStateSpec {
    AppIcon icon = AppIcon::info;
    QString title{};  // empty: none
    QString message{};
    std::optional<EmptyStateAction> action{};
    QString key{};
};

class EmptyState : public QWidget {
    Q_OBJECT
public:
    EmptyState(EmptyStateSpec spec, QWidget* parent);
};

}  // namespace vorblen
