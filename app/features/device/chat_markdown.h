// An answer's markdown on screen. ChatMarkdown lays its blocks out with QTextLayout itself (one
// selection across all of them, links hit-tested here, nothing ever loaded: images are
// placeholders) and places a CodeBlock widget for each code block. Setting new text lays out again
// only the blocks whose source changed. CodeRunScope is how the host shell tells code blocks that
// they may run code. Main thread.
#pragma once

#include <QCoroTask>
#include <QFrame>
#include <QPointer>
#include <QTextLayout>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "app/features/device/markdown_blocks.h"
#include "app/ui/app_theme.h"

class QHBoxLayout;
class QLabel;
class QScrollArea;
class QToolButton;

namespace vorblen {

// Placed as a child object of the widget whose subtree it covers.
class CodeRunScope : public QObject {
    Q_OBJECT
public:
    using CanRun = std::function<bool(const QString& language)>;
    using Run = std::function<QCoro::Task<>(QString code, QString language)>;
    CodeRunScope(QWidget* covered, bool enabled, CanRun canRun, Run run);

    bool enabled() const { return m_enabled; }
    void setEnabled(bool enabled);
    bool canRun(const QString& language) const { return m_canRun && m_canRun(language); }
    QCoro::Task<> run(QString code, QString language) const;

    // The nearest scope above the widget when it is enabled, else null.
    static CodeRunScope* maybeOf(const QWidget* position);
    // The nearest scope, enabled or not.
    static CodeRunScope* nearest(const QWidget* position);

signals:
    void enabledChanged();

private:
    bool m_enabled;
    CanRun m_canRun;
    Run m_run;
};

// Opens http and https targets (any case, with a host) in the system browser; anything else
// does nothing. Returns whether it handed the address on.
bool openLink(const QString& target);

class CodeBody;

class CodeBlock : public QFrame {
    Q_OBJECT
public:
    CodeBlock(QString code, QString language, QWidget* parent);

    const QString& code() const { return m_code; }
    const QString& language() const { return m_language; }
    // The code body's laid-out text and where it sits in this widget.
    const QTextLayout& textLayout() const { return *m_layout; }
    QPoint bodyOrigin() const;
    void setSelection(int start, int end);
    int headerBuilds() const { return m_headerBuilds; }
    int heightAt(int width) const;

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    friend class CodeBody;
    void buildHeader();
    void buildBody();
    void copyCode();

    QString m_code;
    QString m_language;
    QLabel* m_label;
    QHBoxLayout* m_header;
    QToolButton* m_run = nullptr;
    QToolButton* m_copy;
    QScrollArea* m_scroll;
    CodeBody* m_body;
    std::unique_ptr<QTextLayout> m_layout;
    QPointer<CodeRunScope> m_scope;
    bool m_scopeKnown = false;
    bool m_runShown = false;
    int m_headerBuilds = 0;
    int m_selStart = 0, m_selEnd = 0;
};

class ChatMarkdown : public QWidget {
    Q_OBJECT
public:
    explicit ChatMarkdown(QString text, QWidget* parent = nullptr);
    ~ChatMarkdown() override;

    void setText(const QString& text);
    const QString& text() const { return m_text; }
    const std::vector<MdBlock>& blocks() const { return m_blocks; }
    // Blocks laid out exactly since the widget was made (not those only estimated, far from view).
    int layouts() const { return m_layoutCount; }
    QString selectedText() const;
    void selectAll();
    void copySelection() const;
    QList<CodeBlock*> codeBlocks() const;
    // Where the text of a link starts, in this widget (for tests); invalid when no such link.
    QPoint linkPosition(const QString& href) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Piece;
    struct Laid;
    void relayout(int width, bool force) const;
    std::unique_ptr<Laid> layBlock(const MdBlock& block, int width, bool exact) const;
    // Lays out exactly the estimated blocks that meet the area; true when any height changed.
    bool ensureExact(const QRect& area);
    void place() const;
    void placeCodeBlocks();
    int hit(QPoint point);
    QString linkAt(QPoint point) const;
    void updateSelection();

    QString m_text;
    std::vector<MdBlock> m_blocks;
    mutable std::vector<std::unique_ptr<Laid>> m_laid;
    mutable int m_laidWidth = -1;
    mutable int m_height = 0;
    mutable int m_layoutCount = 0;
    mutable bool m_dirty = true;
    std::vector<QPointer<CodeBlock>> m_codeWidgets;  // by block index, null for other kinds
    int m_anchor = 0, m_focus = 0;
    QString m_pressedLink;
    bool m_dragged = false;
};

}  // namespace vorblen
