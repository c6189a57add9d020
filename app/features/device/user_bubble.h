// One message the user sent, at the end edge: its pictures as thumbnails, the mode it was sent in,
// its attached files, the plain-text bubble and the web sources gathered for it; its copy and edit
// actions (a menu on right click) and the inline editor that replaces it until "Send" or "Cancel".
// The file chip and the source list serve the composer too. Main thread.
#pragma once

#include <QImage>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/chat_tool.h"
#include "app/core/conversation_record.h"
#include "app/ui/app_icons.h"

class QLabel;
class QPlainTextEdit;
class QVBoxLayout;

namespace vorblen {

class AppLocalizations;
class PictureSource;

// The icon of a file by its extension (the whole name without a dot), lower-cased.
AppIcon fileIcon(const QString& name);
// The label line's icon and text of a message sent in a mode or as an image prompt; none otherwise.
struct ModeLabel {
    AppIcon icon;
    QString text;
};
std::optional<ModeLabel> modeLabel(const AppLocalizations& l10n, const ChatMessage& message);
// Hands an http or https URL to the desktop's opener; anything else does nothing. True when handed on.
bool openSource(const QString& url);

// A picture of the message, 180 wide, cropped to cover, corners of 14; the old picture stays until
// a new source is ready.
class Thumbnail : public QWidget {
    Q_OBJECT
public:
    // As tall as the picture's aspect asks, or `height` when given (the picture cropped to cover).
    Thumbnail(const QString& base64, int width, QWidget* parent, int height = 0, qreal radius = 14);
    void setSource(const QString& base64);
    bool ready() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_width;
    int m_height;
    qreal m_radius;
    std::optional<double> m_aspect;
    std::shared_ptr<PictureSource> m_source;
    QImage m_shown;
};

// An attached file: its icon, name and size; amber with "Truncated" when only part was attached.
// With a remove action it has a close button.
class FileChip : public QWidget {
    Q_OBJECT
public:
    FileChip(const AttachedFile& file, std::function<void()> onRemove, QWidget* parent);
    bool truncated() const { return m_truncated; }
    QString detail() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_truncated;
    QLabel* m_detail;
};

// The numbered web sources of a message; a row opens its URL.
class SourceList : public QWidget {
    Q_OBJECT
public:
    SourceList(const std::vector<WebSource>& sources, QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
};

class UserBubble : public QWidget {
    Q_OBJECT
public:
    // onEdit takes the edited text; editing is offered only while allowed.
    UserBubble(const ChatMessage& message, bool editable, std::function<void(QString)> onEdit, QWidget* parent);

    const ChatMessage& message() const { return m_message; }
    bool editing() const { return m_editor != nullptr; }
    void openEditor();
    void closeEditor();
    void submit();
    void copyText();

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void renderView();

    ChatMessage m_message;
    bool m_editable;
    std::function<void(QString)> m_onEdit;
    QVBoxLayout* m_column;
    QWidget* m_view = nullptr;
    QPlainTextEdit* m_editor = nullptr;
};

}  // namespace vorblen
