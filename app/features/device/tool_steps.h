// The tool steps of a reply above its answer: a one-line summary (a spinner and "Working" while a
// step runs, else the count) that opens into one row per step with its icon, label, detail and
// failure mark. The open flag is the list's own: later inputs never move it. Main thread.
#pragma once

#include <QWidget>
#include <vector>

#include "app/core/chat_tool.h"
#include "app/ui/app_icons.h"

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace vorblen {

class AppLocalizations;

// The text of a built-in tool; an unknown name (compared exactly) is itself.
QString toolLabel(const AppLocalizations& l10n, const QString& tool);
// The text of a step: "Connect " + server, "Compress earlier messages", its label, or toolLabel.
QString stepLabel(const AppLocalizations& l10n, const ToolStep& step);
AppIcon toolIcon(const QString& tool);
// The icon of a step's row: the error mark when it failed, the puzzle for an MCP tool.
AppIcon stepIcon(const ToolStep& step);

class ToolSteps : public QWidget {
    Q_OBJECT
public:
    ToolSteps(std::vector<ToolStep> steps, bool working, bool startOpen, QWidget* parent);

    bool isOpen() const { return m_open; }
    void setOpen(bool open);
    // Newer steps of the same list (the live reply's), keeping the open flag.
    void setSteps(std::vector<ToolStep> steps, bool working);
    QToolButton* header() const { return m_header; }

private:
    void renderHeader();
    void renderRows();

    std::vector<ToolStep> m_steps;
    bool m_working;
    bool m_open;
    QToolButton* m_header;
    QWidget* m_spinner;
    QLabel* m_toolIcon;
    QWidget* m_rows = nullptr;
    QVBoxLayout* m_column;
};

}  // namespace vorblen
