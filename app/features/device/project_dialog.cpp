/*
 * Lets the user edit a chat group's instructions and, except on touch platforms, its list of
 * folders in a dialog. The form works on copies, so nothing reaches the group until Save hands the
 * name, folders and text to the controller. That save runs as a detached coroutine and closes the
 * dialog with true when it is done; the function that opened the dialog waits for this result,
 * shows the toast and passes the result on. Widgets and controller may vanish during these waits,
 * so they are held through QPointer and tested before use.
 */
#include "app/features/device/project_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/async/detach.h"
#include "app/core/pickers.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_icons.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"
#include "app/ui/popover.h"
#include "app/ui/toast.h"

namespace vorblen {

namespace {

// A framed row of one folder: icon, path cut in the middle, remove button.
class ProjectFolderRow : public QWidget {
public:
    // The label gets no text here, because how much of the path fits is only known once the row
    // has a width. The left margin of 36 keeps the layout clear of the folder icon, which is
    // painted at 10 to 28 and is not a widget.
    ProjectFolderRow(const QString& path, QWidget* parent) : QWidget(parent), m_path(path) {
        const AppTheme& theme = appThemeOf(parent);
        setObjectName(QStringLiteral("project-folder-") + path);
        setAccessibleName(path);
        setFixedHeight(40);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(36, 0, 4, 0);
        m_label = new QLabel(this);
        applyTextStyle(m_label, theme, theme.text.bodyMedium, theme.onSurface);
        m_label->setToolTip(path);
        row->addWidget(m_label, 1);
        remove = new QToolButton(this);
        remove->setObjectName(QStringLiteral("project-folder-remove-") + path);
        const QString tip = L10nContext::l10n(parent).folderRemove();
        remove->setToolTip(tip);
        remove->setAccessibleName(tip);
        remove->setAutoRaise(true);
        remove->setFixedSize(30, 30);
        remove->setIcon(QIcon(appIcon(AppIcon::close, theme.onSurfaceVariant, 16, devicePixelRatioF())));
        row->addWidget(remove);
    }
    // Public so that the form can connect it: the row doesn't change the list itself. The row owns
    // the button as its parent.
    QToolButton* remove;

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        // Margins of 36 and 4 and the 30 wide button take 70, and 10 more are left for the gap, so
        // a row of 480 has 400 for the path. Below 80 the difference would be negative, hence the
        // 0.
        m_label->setText(m_label->fontMetrics().elidedText(m_path, Qt::ElideMiddle, std::max(0, width() - 80)));
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const AppTheme& theme = appThemeOf(this);
        painter.setPen(QPen(theme.colors.line, 1));
        painter.setBrush(Qt::NoBrush);
        // A pen 1 wide is centred on its path; moving the path in by half a pixel keeps the whole
        // line inside the widget and sharp.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
        paintAppIcon(painter, AppIcon::folder, QRectF(10, (height() - 18) / 2.0, 18, 18), theme.onSurfaceVariant);
    }

private:
    // The full path. The label may hold a shortened one, so each resize has to start again from
    // here.
    QString m_path;
    QLabel* m_label;
};

// The dialog's content: the instructions field and the folder part over copies of the group's.
class ProjectForm : public QWidget {
public:
    ProjectForm(AppScope& scope, const ChatGroup& group, bool folders, QWidget* parent)
        : QWidget(parent), m_scope(scope), m_folders(group.folders), m_withFolders(folders) {
        setObjectName(QStringLiteral("project-form"));
        setAccessibleName(group.name);
    }

    // Creates the child widgets, so it is called once, after setInitial(), whose text it reads.
    // Theme and texts come from `context`, because the form itself is later taken out of its
    // parent.
    void build(QWidget* context) {
        const AppTheme& theme = appThemeOf(context);
        const AppLocalizations& l10n = L10nContext::l10n(context);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        column->addSpacing(4);
        auto* label = new QLabel(l10n.projectInstructions(), this);
        applyTextStyle(label, theme, theme.text.labelLarge.withWeight(600), theme.onSurface);
        column->addWidget(label);
        instructions = new QPlainTextEdit(this);
        instructions->setObjectName(QStringLiteral("project-instructions"));
        instructions->setAccessibleName(l10n.projectInstructions());
        instructions->setPlaceholderText(l10n.projectInstructionsHint());
        instructions->setPlainText(m_initial);
        // Tab leaves the field instead of typing a tab character, so the keyboard can reach the
        // buttons.
        instructions->setTabChangesFocus(true);
        instructions->setFont(theme.fontFor(theme.text.bodyMedium));
        const auto& field = theme.components.textField;
        // The first arg() fills %1 and %2 together, the next ones %3 and %4, so their order must
        // match the string. The colours are written with their alpha part, so translucent ones
        // stay so.
        instructions->setStyleSheet(
            QStringLiteral(
                "QPlainTextEdit { background: %1; border: 1px solid %2; border-radius: %3px; padding: 6px 8px; }"
                "QPlainTextEdit:focus { border: 2px solid %4; }")
                .arg(field.fill.name(QColor::HexArgb), theme.colors.line.name(QColor::HexArgb))
                .arg(field.radius)
                .arg(field.focusedBorder.name(QColor::HexArgb)));
        const int line = instructions->fontMetrics().lineSpacing();
        // Between 3 and 8 lines of text plus 20 for padding and border: a line spacing of 20 gives
        // 80 to 180.
        instructions->setMinimumHeight(3 * line + 20);
        instructions->setMaximumHeight(8 * line + 20);
        label->setBuddy(instructions);
        // Connected after the initial text is set, so only later changes go through the limit.
        QObject::connect(instructions, &QPlainTextEdit::textChanged, this, [this] { limitLength(); });
        column->addWidget(instructions);
        // Without the folder part m_list stays null. renderFolders() is reached only from the
        // widgets created below, so it doesn't meet that null.
        if (!m_withFolders) return;
        auto* head = new QHBoxLayout;
        auto* foldersLabel = new QLabel(l10n.projectFolders(), this);
        applyTextStyle(foldersLabel, theme, theme.text.labelLarge.withWeight(600), theme.onSurface);
        head->addWidget(foldersLabel, 1);
        auto* add = new QPushButton(QIcon(appIcon(AppIcon::add, theme.colors.accent, 18, devicePixelRatioF())),
                                    l10n.addFolder(), this);
        add->setObjectName(QStringLiteral("project-add-folder"));
        add->setAccessibleName(l10n.addFolder());
        setButtonKind(add, ButtonKind::text);
        QObject::connect(add, &QPushButton::clicked, this,
                         [this] { detach(addFolder(this), QStringLiteral("project folder")); });
        head->addWidget(add);
        column->addSpacing(6);
        column->addLayout(head);
        auto* desc = new QLabel(l10n.projectFoldersDesc(), this);
        desc->setWordWrap(true);
        applyTextStyle(desc, theme, theme.text.bodySmall, theme.onSurfaceVariant);
        column->addWidget(desc);
        m_list = new QVBoxLayout;
        m_list->setSpacing(6);
        column->addLayout(m_list);
        renderFolders();
    }

    void setInitial(const QString& text) { m_initial = text; }
    QStringList folders() const { return m_folders; }
    QPlainTextEdit* instructions = nullptr;

private:
    // Cuts from the end, even if the new text was inserted in the middle. setPlainText() emits
    // textChanged and so enters this method again; that inner call finds the length within the
    // limit and returns.
    void limitLength() {
        const QString text = instructions->toPlainText();
        if (text.size() <= ChatGroup::kMaxInstructions) return;
        QTextCursor cursor = instructions->textCursor();
        // Replacing the text sends the cursor to the start, so its position is remembered first
        // and then limited to the new length.
        const int at = cursor.position();
        instructions->setPlainText(text.left(ChatGroup::kMaxInstructions));
        cursor = instructions->textCursor();
        cursor.setPosition(std::min(at, static_cast<int>(ChatGroup::kMaxInstructions)));
        instructions->setTextCursor(cursor);
    }

    // The form can be destroyed while the picker is open. It is therefore static and uses `form`
    // only before the wait, and `self` after it.
    static QCoro::Task<> addFolder(ProjectForm* form) {
        QPointer<ProjectForm> self(form);
        const QString title = L10nContext::l10n(form).addFolder();
        // The shared pointer lives in the coroutine, so the picker lasts until the wait is over.
        std::shared_ptr<Pickers> pickers = form->m_scope.shared(pickersProvider);
        const std::optional<QString> chosen = co_await pickers->directory(title);
        // Ends without a change when no folder was chosen, the form is gone or the folder is
        // already listed. `self` must be tested before the last part, which reads through it.
        if (!chosen || !self || self->m_folders.contains(*chosen)) co_return;
        self->m_folders.append(*chosen);
        self->renderFolders();
    }

    // Rebuilds the rows from m_folders after each change. The old ones are hidden at once but
    // deleted later, since the click being handled may come from a button in one of them.
    void renderFolders() {
        while (QLayoutItem* item = m_list->takeAt(0)) {
            if (QWidget* widget = item->widget()) {
                widget->hide();
                widget->deleteLater();
            }
            // takeAt() hands the item over to the caller, and deleting the item doesn't delete its
            // widget, so both need their own removal.
            delete item;
        }
        const AppTheme& theme = appThemeOf(this);
        if (m_folders.isEmpty()) {
            auto* none = new QLabel(L10nContext::l10n(this).projectNoFolders(), this);
            none->setObjectName(QStringLiteral("project-no-folders"));
            applyTextStyle(none, theme, theme.text.bodyMedium, theme.onSurfaceVariant);
            m_list->addWidget(none);
        }
        for (const QString& path : m_folders) {
            auto* row = new ProjectFolderRow(path, this);
            // `path` is captured by value: the loop variable refers into m_folders, which the
            // handler changes.
            QObject::connect(row->remove, &QToolButton::clicked, this, [this, path] {
                m_folders.removeAll(path);
                renderFolders();
            });
            m_list->addWidget(row);
        }
        updateGeometry();
    }

    AppScope& m_scope;
    QString m_initial;
    QStringList m_folders;
    bool m_withFolders;
    QVBoxLayout* m_list = nullptr;
};

// Saves by the name the group had when the dialog opened; the dialog closes with true if still open.
QCoro::Task<> saveProject(QPointer<DeviceController> chat, QPointer<DialogRoute> route, QString name,
                          QStringList folders, QString instructions) {
    // The parameters are copies kept by the coroutine, so the save can finish even if the dialog
    // and its form are closed meanwhile.
    co_await chat->setProject(name, folders, instructions);
    if (route) route->pop(true);
}

}  // namespace

// Returns true after a save, false after Cancel and nullopt when the dialog closed without a
// result.
QCoro::Task<std::optional<bool>> showProjectDialog(QWidget* context, AppScope& scope, DeviceController& controller,
                                                   ChatGroup group) {
    QPointer<QWidget> opener(context);
    QPointer<DeviceController> chat(&controller);
    const AppLocalizations& l10n = L10nContext::l10n(context);
    const bool folders = !isTouchPlatform(context);
    // The reference captures point to this coroutine's parameters and locals, which stay alive
    // while it waits for the dialog below.
    DialogBuilder builder = [&, group](DialogRoute& route) -> QWidget* {
        auto* form = new ProjectForm(scope, group, folders, route.barrier());
        form->setInitial(group.instructions.value_or(QString()));
        form->build(route.barrier());
        // Built where the theme and texts are found, then handed to the dialog like any content, so
        // that Tab reaches the field before the buttons.
        form->setParent(nullptr);
        QPointer<ProjectForm> formGuard(form);
        QPointer<DialogRoute> routeGuard(&route);
        auto save = [formGuard, routeGuard, chat, group, folders] {
            if (!formGuard || !chat) return;
            // Without the folder part the group's own folders are passed on, so saving the
            // instructions leaves them as they were.
            const QStringList chosen = folders ? formGuard->folders() : group.folders;
            // Folders and text are read at the click; later edits in the form don't change what
            // this save writes.
            detach(saveProject(chat, routeGuard, group.name, chosen, formGuard->instructions->toPlainText()),
                   QStringLiteral("project save"));
        };
        return new AppDialog(
            {.icon = AppIcon::settings,
             .title = l10n.projectSettings() + QStringLiteral(" · ") + group.name,
             .content = form,
             .actions =
                 {{.label = l10n.cancelButton(),
                   .onPressed = [&route] { route.pop(false); },
                   .key = QStringLiteral("project-cancel")},
                  {.label = l10n.save(), .onPressed = save, .primary = true, .key = QStringLiteral("project-save")}},
             .width = 520,
             .key = QStringLiteral("project-dialog")},
            route.barrier());
    };
    const std::optional<QVariant> result = co_await showAppDialog(context, std::move(builder));
    if (!result) co_return std::nullopt;
    const bool saved = result->toBool();
    // The toast needs the widget that opened the dialog. If that is gone the message is skipped,
    // but the caller still gets true.
    if (saved && opener) showToast(opener, l10n.projectSaved());
    co_return saved;
}

}  // namespace vorblen
