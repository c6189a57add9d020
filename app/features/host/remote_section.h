// The remote access and library card of the Settings page's Connections tab: the remote access
// switch with, while it is on, the publishing status, the note on tickets, "Retry" after a
// failure and the ticket revocation; then the one folder shared with paired devices as the
// portable library and a line of what it holds. It renders the host and remote access
// controllers' published state; its own state is only the library line's pending answer.
// Main thread.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/core/host_answer.h"
#include "app/host/lan/remote_access_controller.h"

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace vorblen {

class AppLocalizations;
class AppScope;
class HostController;
class SwitchRow;
class SettingRow;

// The status line of a remote state: for unreachable, chosen by the port-mapping failure.
QString remoteStatusText(const AppLocalizations& l10n, const RemoteState& state);
// The library line for a folder and the information call's answer (none while it runs or when
// it failed): the folder's name and file count, "No folder shared" for a folder gone, the path
// for anything else.
QString libraryInfoText(const AppLocalizations& l10n, const QString& folder, const std::optional<HostAnswer>& answer);

// The line of what a shared folder holds, with its reload button; one per folder, so that
// another folder starts a fresh call.
class LibraryInfoLine : public QWidget {
    Q_OBJECT
public:
    LibraryInfoLine(AppScope& scope, QString folder, QWidget* parent);
    const QString& folder() const { return m_folder; }
    bool loading() const { return m_loading; }
    // Asks again; ignored while a call runs.
    void reload();

private:
    QCoro::Task<> fetch();
    void render();

    AppScope& m_scope;
    QString m_folder;
    QLabel* m_line;
    QToolButton* m_reload;
    bool m_loading = false;
    std::optional<HostAnswer> m_answer;
    int m_call = 0;
};

class RemoteSection : public QWidget {
    Q_OBJECT
public:
    RemoteSection(AppScope& scope, QWidget* parent);

private:
    void render();
    void store(std::optional<QString> folder);
    QCoro::Task<> choose();
    QCoro::Task<> revoke();

    AppScope& m_scope;
    QPointer<HostController> m_host;
    std::shared_ptr<RemoteAccessController> m_remote;
    SwitchRow* m_switch;
    QWidget* m_remoteBlock;
    QLabel* m_status;
    QWidget* m_retry;
    SettingRow* m_libraryRow;
    QLabel* m_libraryNone;
    QVBoxLayout* m_infoSlot;
    LibraryInfoLine* m_info = nullptr;
    struct Shown {
        bool loaded, enabled;
        RemoteState remote;
        std::optional<QString> folder;
        bool operator==(const Shown&) const = default;
    };
    std::optional<Shown> m_shown;
};

}  // namespace vorblen
