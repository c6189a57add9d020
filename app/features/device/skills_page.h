// The skills of the nearest chat source's controller: the installed ones with a switch and delete,
// the host's read-only under "From the host", and importing from a folder (not on touch) or a ZIP
// read in chunks off the main thread and refused past 20 MiB. Follows the controller's state live;
// a page closed during a wait changes nothing. Main thread.
#pragma once

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/chat/device_state.h"
#include "app/core/app_scope.h"

class QPushButton;
class QVBoxLayout;

namespace vorblen {

class AppLocalizations;
class ChatFollower;
class DeviceController;

inline constexpr qint64 kSkillZipLimit = 20 * 1024 * 1024;

// The bytes of a regular file read in 64 KiB chunks; none when it is no regular file, cannot be
// read, grows past the limit or ends before its size said. Blocking: run on a worker.
std::optional<QByteArray> readSkillZip(const QString& path, qint64 limit = kSkillZipLimit);

// One skill in a card: the name, the description (3 lines at most), the " · " line, and the switch
// and delete button when given.
class SkillCard : public QWidget {
    Q_OBJECT
public:
    SkillCard(const Skill& skill, std::function<void(bool)> onSwitch, std::function<void()> onDelete, QWidget* parent);
    // "/command · 2 reference files · Contains scripts (not run) · From the host", as it applies.
    static QString factsLine(const AppLocalizations& l10n, const Skill& skill);
};

class SkillsPage : public QWidget {
    Q_OBJECT
public:
    SkillsPage(AppScope& scope, QWidget* parent);
    void render(const DeviceState& state);
    void importFolder();
    void importZip();
    bool importing() const { return m_importing; }

private:
    friend struct SkillsPageFlows;
    void showImporting();
    DeviceController& controller() const;

    AppScope& m_scope;
    ChatFollower* m_follower = nullptr;
    QVBoxLayout* m_column;
    QPointer<QWidget> m_body;
    QPushButton* m_folderButton = nullptr;
    QPushButton* m_zipButton;
    bool m_importing = false;
    QString m_shownKey = QStringLiteral("\x01");
};

void openSkillsPage(QWidget* context, AppScope& scope);

}  // namespace vorblen
