/*
 * Builds two form dialogs as coroutines: one turns typed fields into an McpServer, the other turns
 * pasted JSON into a list of them. Each hands showAppDialog a builder that lays out the widgets
 * and wires the buttons, then waits for the route to close. The confirm handler checks the input,
 * stores the value in a shared result and then pops the route; on bad input it shows a message and
 * the dialog stays open. After the wait the coroutine reads that result, so storing has to come
 * before popping. The small helpers above the dialogs keep fonts, labels and error display alike
 * in both.
 */
#include "app/features/host/mcp_server_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextBlock>
#include <QTextOption>
#include <QToolButton>
#include <QVBoxLayout>
#include <memory>

#include "app/core/async/detach.h"
#include "app/core/errors.h"
#include "app/features/host/host_widgets.h"
#include "app/host/mcp/http_transport.h"
#include "app/host/mcp/mcp_hub.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"

namespace vorblen {

// Families are tried in order, so the theme's own monospace family comes last and serves
// characters the earlier ones lack. setFamilies replaces the family list that fontFor set; the
// style hint guides Qt's choice when none of the names is installed.
QFont mcpMonoFont(const AppTheme& theme, const TextStyle& style) {
    QFont font = theme.fontFor(style);
    QStringList families{QStringLiteral("Consolas"), QStringLiteral("Cascadia Mono"), QStringLiteral("monospace"),
                         QStringLiteral("Microsoft YaHei UI"), QStringLiteral("Microsoft YaHei")};
    if (!theme.monospaceFamily.isEmpty()) families << theme.monospaceFamily;
    font.setFamilies(families);
    font.setStyleHint(QFont::Monospace);
    return font;
}

namespace {

// `key` becomes the object name that lookups use, `name` is what a screen reader says; the
// placeholder alone would not give the field a name.
QLineEdit* monoLine(QWidget* parent, const AppTheme& theme, const QString& text, const QString& hint,
                    const QString& key, const QString& name) {
    auto* field = new QLineEdit(text, parent);
    field->setFont(mcpMonoFont(theme, theme.text.bodyMedium));
    field->setPlaceholderText(hint);
    field->setObjectName(key);
    field->setAccessibleName(name);
    return field;
}

// Enter adds a line; Tab leaves the field. Shows `lines` lines.
QPlainTextEdit* monoLines(QWidget* parent, const AppTheme& theme, const TextStyle& style, const QString& text,
                          const QString& hint, const QString& key, const QString& name, int lines) {
    auto* field = new QPlainTextEdit(text, parent);
    field->setFont(mcpMonoFont(theme, style));
    field->setPlaceholderText(hint);
    field->setObjectName(key);
    field->setAccessibleName(name);
    field->setTabChangesFocus(true);
    // Qt's default breaks a long word anywhere, and finding where takes time that grows with the
    // square of the line: a pasted megabyte on one line would hold the window for a minute. Lines
    // break at spaces only, and a longer word scrolls sideways.
    field->setWordWrapMode(QTextOption::WordWrap);
    // Measured from the field's own font, so setFont has to come first.
    const int line = QFontMetrics(field->font()).lineSpacing();
    // Text height plus the document's margin above and below, plus 6 pixels of allowance. With a
    // line spacing of 18, a margin of 4 and 3 lines this gives 54 + 8 + 6 = 68. The height is
    // fixed, so longer text scrolls instead of stretching the dialog.
    field->setFixedHeight(line * lines + 2 * static_cast<int>(field->document()->documentMargin()) + 6);
    return field;
}

// The buddy ties the label to its field for mnemonics and accessibility. It must exist already,
// which is why the dialogs create each field before its label.
QLabel* fieldLabel(QWidget* parent, const QString& text, QWidget* buddy) {
    QLabel* label = styledLabel(parent, text, appThemeOf(parent).text.labelLarge);
    label->setBuddy(buddy);
    label->setWordWrap(true);
    return label;
}

// Starts hidden, so it takes no room in the layout until showError gives it a text.
QLabel* errorLabel(QWidget* parent) {
    QLabel* error = styledLabel(parent, QString(), appThemeOf(parent).text.bodySmall, LabelTone::danger);
    error->setObjectName(QStringLiteral("mcp-error"));
    error->setWordWrap(true);
    error->hide();
    return error;
}

// An empty text clears and hides the label. It returns void, so a handler can report and leave in
// one step with `return showError(...)`.
void showError(QLabel* label, const QString& text) {
    label->setText(text);
    label->setAccessibleName(text);
    label->setVisible(!text.isEmpty());
}

// Two equal segments; the chosen one raised.
class KindToggle : public QWidget {
public:
    // Ends with show(), not choose(), so onChosen does not run for the initial kind. Whoever
    // creates the toggle has to bring its own widgets into line with `kind`.
    KindToggle(McpKind kind, std::function<void(McpKind)> onChosen, QWidget* parent)
        : QWidget(parent), m_onChosen(std::move(onChosen)) {
        setObjectName(QStringLiteral("mcp-kind"));
        const AppLocalizations& l10n = L10nContext::l10n(parent);
        // Read as the choice it offers.
        setAccessibleName(l10n.mcpKindStdio() + QStringLiteral(" / ") + l10n.mcpKindHttp());
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(3, 3, 3, 3);
        row->setSpacing(4);
        m_stdio = segment(l10n.mcpKindStdio(), QStringLiteral("mcp-kind-stdio"), AppIcon::computer);
        m_http = segment(l10n.mcpKindHttp(), QStringLiteral("mcp-kind-http"), AppIcon::link);
        row->addWidget(m_stdio, 1);
        row->addWidget(m_http, 1);
        connect(m_stdio, &QPushButton::clicked, this, [this] { choose(McpKind::stdio); });
        connect(m_http, &QPushButton::clicked, this, [this] { choose(McpKind::http); });
        const AppTheme& theme = appThemeOf(parent);
        // A plain QWidget subclass paints no style sheet background without this attribute. The
        // `#mcp-kind` selector keeps the rule off the two buttons inside.
        setAttribute(Qt::WA_StyledBackground);
        setStyleSheet(QStringLiteral("#mcp-kind { background: %1; border-radius: 10px; }")
                          .arg(theme.scheme.surfaceContainerHigh.name(QColor::HexArgb)));
        show(kind);
    }

private:
    QPushButton* segment(const QString& text, const QString& key, AppIcon icon) {
        auto* button = new QPushButton(text, this);
        button->setObjectName(key);
        button->setAccessibleName(text);
        button->setCheckable(true);
        // Kept on the button because show() draws the icon anew in another colour whenever the
        // choice changes.
        button->setProperty("mcpIcon", static_cast<int>(icon));
        // A style sheet set again later would leave the button with the application's font.
        const AppTheme& theme = appThemeOf(parentWidget());
        button->setFont(theme.fontFor(theme.text.labelLarge));
        return button;
    }
    // The segments are updated before the callback, so the callback already sees the toggle in its
    // new state.
    void choose(McpKind kind) {
        show(kind);
        m_onChosen(kind);
    }
    void show(McpKind kind) {
        const AppTheme& theme = appThemeOf(this);
        // Sets both segments from `kind` instead of trusting Qt's own toggling: a click on the
        // segment already chosen unchecks it first, and setChecked(true) here puts it back.
        // setChecked does not emit clicked, so this cannot lead back into choose().
        for (auto [button, mine] : {std::pair{m_stdio, McpKind::stdio}, std::pair{m_http, McpKind::http}}) {
            const bool on = kind == mine;
            button->setChecked(on);
            const QColor ink = on ? theme.onSurface : theme.colors.muted;
            button->setIcon(QIcon(
                appIcon(static_cast<AppIcon>(button->property("mcpIcon").toInt()), ink, 16, devicePixelRatioF())));
            button->setStyleSheet(
                on ? QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 8px;"
                                    " padding: 6px 10px; }")
                         .arg(theme.surface.name(), theme.onSurface.name(), theme.outline.name())
                   : QStringLiteral(
                         "QPushButton { background: transparent; color: %1; border: none; border-radius: 8px;"
                         " padding: 6px 10px; }")
                         .arg(theme.colors.muted.name()));
        }
    }

    // Called from choose() without a test, so it must hold a function.
    std::function<void(McpKind)> m_onChosen;
    QPushButton* m_stdio;
    QPushButton* m_http;
};

}  // namespace

// Returns nothing when showAppDialog yields no value, otherwise what the save handler stored. The
// given server is copied into the builder and stays unchanged; the edit comes back as a new value.
QCoro::Task<std::optional<McpServer>> showMcpServerDialog(QWidget* context, std::optional<McpServer> server,
                                                          Pickers pickers) {
    // Shared because the coroutine, the builder and the save handler all hold it, and the handler
    // belongs to a dialog whose lifetime differs from this coroutine's frame.
    auto result = std::make_shared<std::optional<McpServer>>();
    const bool editing = server.has_value();
    auto builder = [result, server, editing, pickers](DialogRoute& route) -> QWidget* {
        QWidget* barrier = route.barrier();
        const AppTheme& theme = appThemeOf(barrier);
        const AppLocalizations& l10n = L10nContext::l10n(barrier);
        // A default server stands in when adding, so the fields below can be filled without
        // testing `server` again.
        const McpServer shown = server.value_or(McpServer{});
        // Shared, not copied: the toggle's callback writes the choice and the save handler reads
        // it. With separate copies, switching to http would still save as stdio.
        auto kind = std::make_shared<McpKind>(editing ? shown.kind : McpKind::stdio);

        auto* content = new QWidget(barrier);
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(6);
        auto* name = new QLineEdit(shown.name, content);
        name->setObjectName(QStringLiteral("mcp-name"));
        name->setAccessibleName(l10n.mcpName());
        name->setPlaceholderText(l10n.mcpNameHint());
        column->addWidget(fieldLabel(content, l10n.mcpName(), name));
        column->addWidget(name);
        column->addSpacing(6);

        // The label and both parts are created before the toggle because its callback captures
        // them. The place on screen comes from the later addWidget calls, which put the error at
        // the bottom.
        QLabel* error = errorLabel(content);
        auto* stdioPart = new QWidget(content);
        auto* httpPart = new QWidget(content);
        auto* toggle = new KindToggle(
            *kind,
            [kind, stdioPart, httpPart, error](McpKind chosen) {
                *kind = chosen;
                // The other part is hidden, not emptied, so text typed there is back when the user
                // switches again; save reads the fields of the chosen kind.
                stdioPart->setVisible(chosen == McpKind::stdio);
                httpPart->setVisible(chosen == McpKind::http);
                // A message about the kind just left would make no sense beside the other fields.
                showError(error, QString());
            },
            content);
        column->addWidget(toggle);
        column->addSpacing(6);

        auto* stdioColumn = new QVBoxLayout(stdioPart);
        stdioColumn->setContentsMargins(0, 0, 0, 0);
        stdioColumn->setSpacing(6);
        // Prefills this part just for an edited stdio server. For a new one or an http one its
        // fields start blank.
        const bool shownStdio = editing && shown.kind == McpKind::stdio;
        QStringList words;
        // Command and arguments share one line of text: "npx" with the arguments "-y" and "pkg"
        // gives three words to join. Without a command the line stays empty, since the first
        // argument would otherwise be read back as the program.
        if (shownStdio && !shown.command.isEmpty()) words << shown.command << shown.args;
        QLineEdit* command = monoLine(stdioPart, theme, joinCommandLine(words),
                                      QStringLiteral("npx -y @modelcontextprotocol/server-filesystem /home/you/Notes"),
                                      QStringLiteral("mcp-command"), l10n.mcpCommand());
        stdioColumn->addWidget(fieldLabel(stdioPart, l10n.mcpCommand(), command));
        stdioColumn->addWidget(command);
        QLabel* commandHint = styledLabel(stdioPart, l10n.mcpCommandHint(), theme.text.bodySmall, LabelTone::muted);
        commandHint->setWordWrap(true);
        stdioColumn->addWidget(commandHint);
        stdioColumn->addSpacing(6);
        QLineEdit* cwd = monoLine(stdioPart, theme, shownStdio ? shown.cwd : QString(), l10n.mcpOptional(),
                                  QStringLiteral("mcp-cwd"), l10n.mcpCwd());
        stdioColumn->addWidget(fieldLabel(stdioPart, l10n.mcpCwd(), cwd));
        auto* cwdRow = new QHBoxLayout;
        cwdRow->setSpacing(6);
        cwdRow->addWidget(cwd, 1);
        auto* pick = new QToolButton(stdioPart);
        pick->setObjectName(QStringLiteral("mcp-cwd-pick"));
        pick->setToolTip(l10n.mcpCwd());
        pick->setAccessibleName(l10n.mcpCwd());
        pick->setIcon(QIcon(appIcon(AppIcon::folder, theme.colors.accent, 18, barrier->devicePixelRatioF())));
        setButtonKind(pick, ButtonKind::icon);
        cwdRow->addWidget(pick);
        stdioColumn->addLayout(cwdRow);
        // The folder picker finishes later, and the dialog may be closed by then. The QPointer
        // turns null when the field is destroyed, where a plain pointer would dangle.
        QPointer<QLineEdit> cwdField = cwd;
        const QString pickTitle = l10n.mcpCwd();
        QObject::connect(pick, &QToolButton::clicked, pick, [pickers, cwdField, pickTitle] {
            // The coroutine lambda captures nothing and gets its values as parameters on purpose.
            // Parameters are copied into the coroutine's frame, while captures would live in the
            // temporary lambda object, which is gone once this statement ends, long before the
            // picker answers.
            detach(
                [](Pickers pickers, QPointer<QLineEdit> field, QString title) -> QCoro::Task<> {
                    const std::optional<QString> folder = co_await pickers.directory(title);
                    // No folder chosen leaves the present text alone, and a null field means the
                    // dialog has gone.
                    if (folder && field) field->setText(*folder);
                }(pickers, cwdField, pickTitle),
                QStringLiteral("MCP working folder"));
        });
        stdioColumn->addSpacing(6);
        // The separator "=" has to match the one save gives to parsePairs, or pairs shown here
        // would not be read back the same.
        QPlainTextEdit* env = monoLines(stdioPart, theme, theme.text.bodyMedium,
                                        shownStdio ? formatPairs(shown.env, QStringLiteral("=")) : QString(),
                                        QStringLiteral("API_KEY=…"), QStringLiteral("mcp-env"), l10n.mcpEnv(), 3);
        stdioColumn->addWidget(fieldLabel(stdioPart, l10n.mcpEnv(), env));
        stdioColumn->addWidget(env);
        column->addWidget(stdioPart);

        auto* httpColumn = new QVBoxLayout(httpPart);
        httpColumn->setContentsMargins(0, 0, 0, 0);
        httpColumn->setSpacing(6);
        const bool shownHttp = editing && shown.kind == McpKind::http;
        QLineEdit* url =
            monoLine(httpPart, theme, shownHttp ? shown.url : QString(), QStringLiteral("https://mcp.example.com/mcp"),
                     QStringLiteral("mcp-url"), l10n.mcpUrl());
        // A hint for on-screen keyboards and input methods, not a check; mcpUrlProblem judges the
        // address on save.
        url->setInputMethodHints(Qt::ImhUrlCharactersOnly);
        httpColumn->addWidget(fieldLabel(httpPart, l10n.mcpUrl(), url));
        httpColumn->addWidget(url);
        httpColumn->addSpacing(6);
        // Shown with a colon and a space, while save passes parsePairs a bare colon, so the space
        // after it is left to parsePairs.
        QPlainTextEdit* headers =
            monoLines(httpPart, theme, theme.text.bodyMedium,
                      shownHttp ? formatPairs(shown.headers, QStringLiteral(": ")) : QString(),
                      QStringLiteral("Authorization: Bearer …"), QStringLiteral("mcp-headers"), l10n.mcpHeaders(), 3);
        httpColumn->addWidget(fieldLabel(httpPart, l10n.mcpHeaders(), headers));
        httpColumn->addWidget(headers);
        column->addWidget(httpPart);
        // The toggle does not call back for its initial kind, so the first visibility is set here.
        stdioPart->setVisible(*kind == McpKind::stdio);
        httpPart->setVisible(*kind == McpKind::http);

        column->addSpacing(6);
        QLabel* note = styledLabel(content, l10n.mcpSecretsNote(), theme.text.bodySmall, LabelTone::muted);
        note->setWordWrap(true);
        column->addWidget(note);
        column->addWidget(error);

        // Tab order name → kind → fields; Save follows the content.
        QWidget::setTabOrder(name, toggle->findChild<QPushButton*>(QStringLiteral("mcp-kind-stdio")));
        // The segments are found by object name, so these keys must stay the same as those in
        // KindToggle's constructor.
        QWidget::setTabOrder(toggle->findChild<QPushButton*>(QStringLiteral("mcp-kind-stdio")),
                             toggle->findChild<QPushButton*>(QStringLiteral("mcp-kind-http")));

        // The handlers copy this pointer and use it when a button is pressed, so the route must
        // live as long as the buttons can be pressed.
        DialogRoute* open = &route;
        // Each failed check returns before `*result` is written, which leaves the dialog open with
        // the typed text in place. The checks run from the name to the fields of the chosen kind,
        // and one message shows at a time.
        auto save = [result, server, kind, name, command, cwd, env, url, headers, error, open] {
            const AppLocalizations& texts = L10nContext::l10n(error);
            const QString trimmedName = name->text().trimmed();
            if (trimmedName.isEmpty()) return showError(error, texts.mcpNeedName());
            McpServer fresh;
            fresh.id = newMcpId();
            // An edited server serves as its own base and so keeps its id; a new one starts from
            // `fresh`. The id made above is dropped when editing.
            McpServer base = server.value_or(fresh);
            // Both branches blank the fields of the other kind. An http server switched to stdio
            // therefore loses its address and headers instead of carrying them along unseen.
            if (*kind == McpKind::stdio) {
                QStringList words = splitCommandLine(command->text());
                if (words.isEmpty()) return showError(error, texts.mcpNeedCommand());
                // Takes the program out of the list, so `words` holds just the arguments
                // afterwards: `npx -y pkg` gives the program npx and the arguments -y and pkg.
                // takeFirst needs a non-empty list, hence the check before it.
                const QString program = words.takeFirst();
                *result = base.copyWith({.name = trimmedName,
                                         .kind = McpKind::stdio,
                                         .command = program,
                                         .args = words,
                                         .env = parsePairs(env->toPlainText(), QStringLiteral("=")),
                                         .cwd = cwd->text().trimmed(),
                                         .url = QString(),
                                         .headers = McpPairs{}});
            } else {
                const QString address = url->text().trimmed();
                // An empty answer means the address is accepted. The code "http" gets its own
                // message about local use, and any other code the general one. The trimmed text is
                // both checked and stored.
                if (const std::optional<QString> problem = mcpUrlProblem(address)) {
                    return showError(error,
                                     *problem == QLatin1String("http") ? texts.mcpHttpLocalOnly() : texts.mcpBadUrl());
                }
                *result = base.copyWith({.name = trimmedName,
                                         .kind = McpKind::http,
                                         .command = QString(),
                                         .args = QStringList{},
                                         .env = McpPairs{},
                                         .cwd = QString(),
                                         .url = address,
                                         .headers = parsePairs(headers->toPlainText(), QStringLiteral(":"))});
            }
            // The `true` just marks the dialog as confirmed; the server itself travels through
            // `result`, which is already filled here.
            open->pop(true);
        };
        auto* dialog = new AppDialog({.icon = AppIcon::settings,
                                      .title = editing ? l10n.mcpEdit() : l10n.mcpAdd(),
                                      .content = content,
                                      .actions = {DialogAction{.label = l10n.cancel(),
                                                               .onPressed = [open] { open->dismiss(); },
                                                               .key = QStringLiteral("mcp-cancel")},
                                                  DialogAction{.label = editing ? l10n.save() : l10n.mcpAddAndConnect(),
                                                               .onPressed = save,
                                                               .primary = true,
                                                               .key = QStringLiteral("mcp-save")}},
                                      .width = 500,
                                      .key = QStringLiteral("mcp-server-dialog")},
                                     barrier);
        // A new server starts with typing its name; when editing, the focus is left to the dialog.
        if (!editing) name->setFocus();
        return dialog;
    };
    const std::optional<QVariant> closed = co_await showAppDialog(context, builder);
    // A dialog closed without a value counts as cancelled, whatever was typed.
    if (!closed) co_return std::nullopt;
    co_return *result;
}

// Works like the server dialog, with one text field read as a whole: either the pasted text parses
// or no server is taken from it.
QCoro::Task<std::optional<std::vector<McpServer>>> showMcpImportDialog(QWidget* context) {
    auto result = std::make_shared<std::optional<std::vector<McpServer>>>();
    auto builder = [result](DialogRoute& route) -> QWidget* {
        QWidget* barrier = route.barrier();
        const AppTheme& theme = appThemeOf(barrier);
        const AppLocalizations& l10n = L10nContext::l10n(barrier);
        auto* content = new QWidget(barrier);
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        // Serves as the placeholder, which toPlainText does not return. Confirming an untouched
        // field parses an empty text, not this example.
        const QString example = QStringLiteral(
            "{\n  \"mcpServers\": {\n    \"filesystem\": {\n      \"command\": \"npx\",\n      \"args\": [\"-y\", "
            "\"@modelcontextprotocol/server-filesystem\", \"/home/you/Notes\"]\n    }\n  }\n}");
        // The example has eight lines, so ten leave room for its long one to wrap.
        QPlainTextEdit* json = monoLines(content, theme, theme.text.bodySmall, QString(), example,
                                         QStringLiteral("mcp-json"), l10n.mcpImport(), 10);
        column->addWidget(json);
        QLabel* note = styledLabel(content, l10n.mcpSecretsNote(), theme.text.bodySmall, LabelTone::muted);
        note->setWordWrap(true);
        column->addWidget(note);
        QLabel* error = errorLabel(content);
        column->addWidget(error);
        DialogRoute* open = &route;
        auto parse = [result, json, error, open] {
            // When parsing throws FormatError the assignment does not happen, so `result` keeps no
            // half-read list and the user can correct the pasted text and try again.
            try {
                *result = parseMcpJson(json->toPlainText());
            } catch (const FormatError&) {
                return showError(error, L10nContext::l10n(error).mcpImportFailed());
            }
            // An empty list also closes the dialog; the check after the wait turns it into none.
            open->pop(true);
        };
        auto* dialog = new AppDialog({.icon = AppIcon::copy,
                                      .title = l10n.mcpImport(),
                                      .body = l10n.mcpImportDesc(),
                                      .content = content,
                                      .actions = {DialogAction{.label = l10n.cancel(),
                                                               .onPressed = [open] { open->dismiss(); },
                                                               .key = QStringLiteral("mcp-import-cancel")},
                                                  DialogAction{.label = l10n.mcpImportConfirm(),
                                                               .onPressed = parse,
                                                               .primary = true,
                                                               .key = QStringLiteral("mcp-import-save")}},
                                      .width = 520,
                                      .key = QStringLiteral("mcp-import-dialog")},
                                     barrier);
        json->setFocus();
        return dialog;
    };
    const std::optional<QVariant> closed = co_await showAppDialog(context, builder);
    // The order matters: the optional inside `result` is tested before its list is looked at.
    // Folding an empty list into none lets the caller treat any returned list as having something
    // to add.
    if (!closed || !*result || (*result)->empty()) co_return std::nullopt;
    co_return *result;
}

}  // namespace vorblen
