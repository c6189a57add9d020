// The card of a tool call waiting for the user inside the live reply: what will run, where it
// comes from, why it may be dangerous, and deny / always allow / allow once. The card holds no
// state; its choice goes to the answer action with the number of the request it shows, so a card
// a newer request replaced answers nothing. Main thread.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>

#include "app/core/chat_tool.h"

namespace vorblen {

class AppLocalizations;

// The warning of a risk; the system-folder one names this platform's folders.
QString toolRiskText(const AppLocalizations& l10n, ToolRisk risk);
// The text with bidi controls and C0 controls other than tab and newline as visible "<U+XXXX>"
// escapes: they could reorder or hide parts of a command the user is asked to approve.
QString visibleControls(const QString& text);

class ApprovalCard : public QWidget {
    Q_OBJECT
public:
    // shellTitle: the shell a command runs in ("Bash", "PowerShell"), for its subtitle.
    ApprovalCard(const ToolApproval& approval, QString shellTitle, std::function<void(ApprovalChoice)> onAnswer,
                 QWidget* parent);

    const ToolApproval& approval() const { return m_approval; }

private:
    ToolApproval m_approval;
};

}  // namespace vorblen
