// The message box at the foot of the chat screen: the unsent text, the chips of what is on in the
// open chat, the slash palette while the text is a bare command word, the approval-mode button and
// send. Every fact comes in through setInputs on each render; every change goes out through the
// inputs' actions. The unsent text stays across changes of conversation. Main thread.
#pragma once

#include <QPointer>
#include <QString>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "app/core/chat_tool.h"
#include "app/core/conversation_record.h"
#include "app/features/device/chat_commands.h"
#include "app/ui/app_icons.h"

class QHBoxLayout;
class QPlainTextEdit;
class QScrollArea;
class QVBoxLayout;

namespace vorblen {

class AppLocalizations;
class Spinner;
struct PopoverItem;

struct McpChoice {
    QString id;
    QString name;
    bool on = false;
    bool operator==(const McpChoice&) const = default;
};

struct FolderChoice {
    QString path;
    bool fromProject = false;
    bool operator==(const FolderChoice&) const = default;
};

struct ComposerInputs {
    bool canDraw = false;
    bool drawing = false;
    std::function<void(bool)> onDrawing;
    bool planning = false;
    std::function<void(bool)> onPlanning;
    bool vision = false;
    bool busy = false;
    std::vector<SlashCommand> commands;
    std::function<void(const SlashCommand&, const QString&)> onCommand;
    std::function<void()> onPaletteOpen;
    std::function<void(const QString&, const QStringList&, const std::vector<AttachedFile>&)> onSend;
    std::vector<FolderChoice> folders;
    bool allowFolders = true;
    std::function<void(const QString&)> onRemoveFolder;
    std::vector<std::pair<Skill, bool>> skills;
    std::function<void(const Skill&)> onToggleSkill;
    bool web = false;
    std::function<void()> onToggleWeb;
    std::optional<std::vector<McpChoice>> mcpServers;
    std::function<void(const QString&)> onToggleMcp;
    std::optional<bool> terminal;
    std::function<void()> onToggleTerminal;
    std::optional<ToolApprovalMode> approvalMode;
    std::function<void(ToolApprovalMode)> onApprovalMode;
    // Ctrl+U, the plus menu and "/file"; filled by the attachments.
    std::function<void()> onAttach;
    // Pictures from the gallery, or one from the camera (touch platforms only).
    std::function<void(bool camera)> onAddImage;
    std::function<void()> onAddFolder;
    std::function<void()> onOpenSkills;
    std::function<void()> onRefreshSkills;
    std::function<void()> onOpenMcp;
    // Menus as action sheets, and the gallery and camera entries.
    bool touch = false;
};

enum class PlusAction { attach, image, camera, folder, skills, mcp, terminal, web, draw, commands };

struct PlusEntry {
    PlusAction action;
    AppIcon icon;
    QString label;
    QString hint;  // shown on the desktop only
    QString key;
    bool marked = false;
};

// The plus menu's entries for these inputs, in order.
std::vector<PlusEntry> plusEntries(const AppLocalizations& l10n, const ComposerInputs& inputs);

// The value of the skills and MCP menus' last entry: no skill key or server id can equal it.
inline const QString kManageValue = QString(QChar(0)) + QStringLiteral("manage");

QString approvalModeLabel(const QWidget* context, ToolApprovalMode mode);

class SendButton;

class Composer : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWideWidth = 512;
    static constexpr int kWideDesktopWidth = 400;
    static constexpr int kCompactApprovalWidth = 452;

    explicit Composer(QWidget* parent);

    void setInputs(ComposerInputs inputs);
    const ComposerInputs& inputs() const { return m_inputs; }

    QPlainTextEdit* field() const { return m_field; }
    SlashPalette* palette() const { return m_palette; }
    bool paletteShown() const;
    bool isWide() const { return m_wide; }
    bool approvalCompact() const { return m_approvalCompact; }
    QString text() const;
    void setText(const QString& text);
    // Pending attachments; the attachment paths add to them.
    void addImage(const QString& base64Jpeg);
    void addFile(AttachedFile file);
    const QStringList& images() const { return m_images; }
    const std::vector<AttachedFile>& files() const { return m_files; }
    void attach();
    void send();
    // The spinner while files are read in.
    void setPreparing(bool on);
    bool preparing() const { return m_preparingRuns > 0; }
    // The plus menu and the two menus it leads to; each completes when its choice is carried out.
    void openPlusMenu();
    void runPlus(PlusAction action);
    void openSkillsMenu();
    void openMcpMenu();
    // The approval choice; auto asks first. Tests call it with the mode the menu would give.
    void chooseApprovalMode(ToolApprovalMode picked);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    std::optional<QString> query() const;
    std::vector<SlashCommand> matches() const;
    void onText();
    void choose(const SlashCommand& command);
    void renderPalette();
    void renderChips();
    void renderSend();
    void renderApproval();
    void renderPending();
    void applyLayout();
    void orderTabs();
    // A menu of items ending in a manage entry; picked gets the chosen value while the composer lives.
    void openPickMenu(std::vector<PopoverItem> items, const QString& keyPrefix, const QString& manageLabel,
                      const QString& title, std::function<void(Composer*, const QString&)> picked);
    void openApprovalMenu();

    ComposerInputs m_inputs;
    QPlainTextEdit* m_field;
    SlashPalette* m_palette;
    QWidget* m_box;
    QWidget* m_pending;
    QWidget* m_stripHolder;
    QScrollArea* m_strip;
    QHBoxLayout* m_stripRow;
    QWidget* m_fileChips;
    QWidget* m_chips;
    QToolButton* m_plus;
    QToolButton* m_approval;
    SendButton* m_send;
    Spinner* m_spinner;
    int m_preparingRuns = 0;
    QVBoxLayout* m_boxColumn;
    QHBoxLayout* m_toolRow;
    QStringList m_images;
    std::vector<AttachedFile> m_files;
    int m_selected = 0;
    std::optional<QString> m_dismissedText;
    std::optional<QString> m_lastQuery;
    bool m_wide = true;
    bool m_approvalCompact = false;
    bool m_hasInputs = false;
};

}  // namespace vorblen
