// The device's settings over the nearest chat source's controller: the paired-host section
// (address, fingerprint, model, image setup, device name; change address, unpair; live text, web
// access, memory), the desktop page around it, and in the touch look the touch page (SeaSettings)
// with its host card (SeaHostCard) and host details dialog. Everything shown comes from the
// controller's state; pages redraw on its changed(). Main thread.
#pragma once

#include <QPointer>
#include <QWidget>
#include <optional>

#include "app/chat/device_state.h"
#include "app/core/app_scope.h"
#include "app/features/device/route_status.h"

class QVBoxLayout;

namespace vorblen {

class DeviceController;
class LiveRouteCard;

// "words\nHEX" of a host key given as 64 hex digits: Chinese words in Simplified Chinese.
QString hostFingerprint(const QString& hostKeyHex, bool simplifiedChinese);
// The model row's value: the name, then " · image input" with vision; none unless running.
std::optional<QString> modelValue(const AppLocalizations& l10n, const HostInfo& info);
std::optional<QString> imageValue(const AppLocalizations& l10n, const HostInfo& info);

// Opens the change-address dialog and applies its answer; a refused address shows a toast.
void changeHostAddress(QWidget* context, AppScope& scope);
// Pushes the memory page under the caller's chat source.
void openMemoryPage(QWidget* context, AppScope& scope);
// Asks, unpairs, then closes every page above the root.
void unpairHost(QWidget* context, AppScope& scope);

// One label and its value: side by side in a shared label column, or stacked when that column
// would take more than 38 % of the row.
class LinkRow : public QWidget {
    Q_OBJECT
public:
    LinkRow(const QString& label, QWidget* value, int labelColumn, QWidget* parent);
    bool stacked() const { return m_stacked; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void arrange(int width);
    QWidget* m_label;
    QWidget* m_value;
    int m_labelColumn;
    bool m_stacked = false;
};

class HostLinkSection : public QWidget {
    Q_OBJECT
public:
    HostLinkSection(AppScope& scope, QWidget* parent);
    void render(const DeviceState& state);

private:
    void follow();
    AppScope& m_scope;
    QPointer<DeviceController> m_watched;
    QVBoxLayout* m_column;
    QWidget* m_body = nullptr;
    QString m_shownKey = QStringLiteral("\x01");
};

class DeviceSettingsPage : public QWidget {
    Q_OBJECT
public:
    DeviceSettingsPage(AppScope& scope, QWidget* parent);
    bool touchForm() const { return m_touch; }

private:
    bool m_touch;
};

class SeaHostCard : public QWidget {
    Q_OBJECT
public:
    SeaHostCard(AppScope& scope, QWidget* parent);
    void render(const DeviceState& state, const RouteSnapshot& route, const LinkFacts& facts);

private:
    AppScope& m_scope;
    QVBoxLayout* m_column;
    QWidget* m_body = nullptr;
};

// The touch settings page.
class SeaSettings : public QWidget {
    Q_OBJECT
public:
    SeaSettings(AppScope& scope, QWidget* parent);
    void render(const DeviceState& state, const LinkFacts& facts, const std::optional<QString>& seen,
                bool proxyRunning);

private:
    void follow();
    AppScope& m_scope;
    LiveRouteCard* m_route;
    SeaHostCard* m_card;
    QVBoxLayout* m_rows;
    QWidget* m_body = nullptr;
    QString m_rowsKey;
};

// The host details dialog; nothing without a pairing.
void showHostDetails(QWidget* context, const DeviceState& state);

}  // namespace vorblen
