// A notification area that records what the window channel asks of it. Its signals stand for
// the user's clicks: emit activated(), openChosen() or quitChosen().
#pragma once

#include <QString>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "runner/tray_backend.h"

namespace vorblen::test {

class FakeTrayBackend : public runner::TrayBackend {
public:
    explicit FakeTrayBackend(bool available = true) : m_available(available) {}

    bool isAvailable() const override { return m_available; }
    void show(const QString& tooltip, const QString& openLabel, const QString& quitLabel) override {
        if (!shown) ++iconsAdded;
        shown = true;
        this->tooltip = tooltip;
        this->openLabel = openLabel;
        this->quitLabel = quitLabel;
        if (onEvent) onEvent("tray shown");
    }
    void showBalloon(const QString& title, const QString& text) override { balloons.emplace_back(title, text); }
    void hide() override {
        shown = false;
        if (onEvent) onEvent("tray hidden");
    }

    bool shown = false;
    int iconsAdded = 0;  // icons put into the area (an update of a shown one adds none)
    QString tooltip, openLabel, quitLabel;
    std::vector<std::pair<QString, QString>> balloons;  // title, text
    std::function<void(const std::string&)> onEvent;

private:
    bool m_available;
};

}  // namespace vorblen::test
