// Where the device pages reach pages and sections that other screens own: each entry builds its
// widget for a context, or is empty while that screen is absent (its row or section is left out
// then). Set once at start-up by whoever owns the screens. Main thread.
#pragma once

#include <QWidget>
#include <functional>

#include "app/core/app_scope.h"

namespace vorblen {

struct DevicePageSections {
    using Build = std::function<QWidget*(AppScope& scope, QWidget* parent)>;
    Build localModelPage{};
    Build apiSourcePage{};
    // Sections of the security and settings screens.
    Build securitySection{};  // in its privacy-mode form
    Build aboutSection{};
    Build generalPrefs{};    // theme and language rows
    Build deleteAllChats{};  // the delete-all-chats row
};

DevicePageSections& devicePageSections();

}  // namespace vorblen
