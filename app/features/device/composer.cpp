/*
 * Builds the message box of a chat: a command palette on top, pending images and files, the text
 * field, chips for what is switched on, an approval button and a send button. State comes in
 * through setInputs and requests go out through the callbacks in m_inputs; a toggle shows once new
 * inputs bring it back. Edits run through onText, which drives the send button and the palette,
 * while eventFilter gives the palette its keys. Attachments wait here until send hands them over.
 * applyLayout rearranges the same widgets by width, and orderTabs restores the focus order after
 * chips or attachments are rebuilt.
 */
#include "app/features/device/composer.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTextBlock>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/core/async/detach.h"
#include "app/features/device/send_button.h"
#include "app/features/device/user_bubble.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_icons.h"
#include "app/ui/app_theme.h"
#include "app/ui/flow_layout.h"
#include "app/ui/motion.h"
#include "app/ui/popover.h"
#include "app/ui/sheets.h"
#include "app/ui/spinner.h"

namespace vorblen {

namespace {

// Fixed at compile time and used just to pick the width threshold in applyLayout. Menus and
// entries go by inputs.touch instead, so the two can differ.
bool onDesktop() {
#if defined(Q_OS_ANDROID) || defined(Q_OS_IOS)
    return false;
#else
    return true;
#endif
}

QString lastSegment(const QString& path) {
    const QStringList parts = QString(path).replace(u'\\', u'/').split(u'/', Qt::SkipEmptyParts);
    return parts.isEmpty() ? path : parts.last();
}

constexpr int kImageStripHeight = 72;
// Also the size of the spinner, which thus takes the place of one more tile at the end of the
// strip.
constexpr int kImageTile = 64;

// A pending image: a square thumbnail with a small remove button at its top right.
class PendingImage final : public QWidget {
public:
    PendingImage(const QString& base64, int index, QWidget* parent, std::function<void()> onRemove) : QWidget(parent) {
        const AppTheme& theme = appThemeOf(parent);
        const AppLocalizations& l10n = L10nContext::l10n(parent);
        setObjectName(QStringLiteral("pending-image-%1").arg(index));
        setAccessibleName(l10n.imageBadge());
        setFixedSize(kImageTile, kImageTile);
        auto* picture = new Thumbnail(base64, kImageTile, this, kImageTile, 10);
        // Nothing here is in a layout, so rect() must already be final: setFixedSize above has
        // resized the tile to 64 by 64. The button is made after the picture and so lies on top of
        // it.
        picture->setGeometry(rect());
        auto* remove = new QToolButton(this);
        remove->setObjectName(QStringLiteral("pending-image-remove"));
        remove->setToolTip(l10n.removeButton());
        remove->setAccessibleName(l10n.removeButton());
        remove->setIconSize(QSize(12, 12));
        remove->setIcon(QIcon(appIcon(AppIcon::close, theme.scheme.onSurface, 12, devicePixelRatioF())));
        remove->setStyleSheet(
            QStringLiteral("QToolButton { background: %1; border: 1px solid %2; border-radius: 10px; }")
                .arg(theme.scheme.surface.name(), theme.scheme.outlineVariant.name()));
        // With a 64 tile this puts the button at x 42, y 2, ending at 62: two pixels from the top
        // and right edges. The radius of 10 above is half its size and makes it round.
        remove->setGeometry(kImageTile - 22, 2, 20, 20);
        // The click ends in renderPending, which discards this very tile. That works because tiles
        // go by deleteLater there: a plain delete would destroy the button while its signal is
        // still running.
        connect(remove, &QToolButton::clicked, this, [onRemove = std::move(onRemove)] { onRemove(); });
    }
};

// A style sheet colour that keeps the alpha, which QColor::name drops.
QString cssColour(const QColor& colour) {
    // The alpha is written on the 0 to 255 scale that QColor::alpha gives, so half-transparent
    // black becomes rgba(0, 0, 0, 128).
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(colour.alpha());
}

// How a mode chip is filled (a style sheet brush), edged and inked.
struct ChipColours {
    QString fill;
    // Without a value modeChip writes no border rule at all, which differs from a transparent
    // border: that one still takes its pixel.
    std::optional<QColor> border;
    QColor ink;
};

// Subtle chips are for things that are merely on, such as web search, a skill or a folder; the
// others mark a mode that changes what the box does, drawing or planning. With a sea style its
// colours win over the colour scheme in both cases.
ChipColours modeChipColours(const AppTheme& theme, bool subtle) {
    if (const std::optional<SeaStyle>& sea = theme.sea) {
        // The touch look's switches: a faint wash for what is merely on, its accent for a mode.
        if (subtle) return {cssColour(sea->wash), sea->outline, sea->tileIcon};
        const SeaGradient& accent = sea->accentGradient;
        // The corners are given as 0 and 1, so the gradient runs from the top left to the bottom
        // right whatever the chip's width.
        return {QStringLiteral("qlineargradient(x1: 0, y1: 0, x2: 1, y2: 1, stop: 0 %1, stop: 1 %2)")
                    .arg(cssColour(accent.from), cssColour(accent.to)),
                QColor(Qt::transparent), sea->onAccent};
    }
    const QColor fill = subtle ? theme.scheme.surfaceContainerHighest : theme.scheme.primaryContainer;
    return {cssColour(fill), std::nullopt, subtle ? theme.onSurfaceVariant : theme.scheme.onPrimaryContainer};
}

// One chip of something switched on: icon, a label cut at 220, and a close button when removable.
QWidget* modeChip(QWidget* parent, const QString& key, AppIcon icon, const QString& label, bool subtle,
                  const QString& tooltip, std::function<void()> onRemove) {
    const AppTheme& theme = appThemeOf(parent);
    auto* chip = new QFrame(parent);
    chip->setObjectName(key);
    chip->setAccessibleName(label);
    chip->setToolTip(tooltip);
    const ChipColours colours = modeChipColours(theme, subtle);
    const QColor ink = colours.ink;
    // By a property, not the object name: a folder's path is no valid selector.
    chip->setProperty("modeChip", true);
    // As tall as a chip with its close button: under twice the radius Qt draws square corners.
    chip->setMinimumHeight(28);
    // The fragment ends in a space and is set straight before border-radius in the sheet below, so
    // an empty string leaves a valid rule.
    const QString edge =
        colours.border ? QStringLiteral("border: 1px solid %1; ").arg(cssColour(*colours.border)) : QString();
    chip->setStyleSheet(
        QStringLiteral("QFrame[modeChip=\"true\"] { background: %1; %2border-radius: 14px; }").arg(colours.fill, edge));
    auto* row = new QHBoxLayout(chip);
    // The close button is 20 high, and 4 above and below make 28: the minimum height set above and
    // twice the radius of 14. Chips with and without the button therefore match. The right margin
    // shrinks to 4 when the button brings its own space.
    row->setContentsMargins(10, 4, onRemove ? 4 : 10, 4);
    row->setSpacing(6);
    auto* iconLabel = new QLabel(chip);
    iconLabel->setPixmap(appIcon(icon, ink, 15, chip->devicePixelRatioF()));
    row->addWidget(iconLabel);
    auto* text = new QLabel(chip);
    const QFont font = theme.fontFor(theme.text.labelMedium);
    text->setFont(font);
    // Measured in the font the label has just been given; any other metrics would cut at the wrong
    // place. The full text stays in the chip's accessible name.
    text->setText(QFontMetrics(font).elidedText(label, Qt::ElideRight, 220));
    QPalette palette = text->palette();
    palette.setColor(QPalette::WindowText, ink);
    text->setPalette(palette);
    row->addWidget(text);
    // An empty function means the chip cannot be removed, as for folders that come from the
    // project.
    if (onRemove) {
        auto* close = new QToolButton(chip);
        close->setObjectName(key + QStringLiteral("-remove"));
        // Several chips can stand side by side, so the label is added to tell their close buttons
        // apart for a screen reader.
        close->setAccessibleName(L10nContext::l10n(parent).removeButton() + QStringLiteral(" ") + label);
        close->setAutoRaise(true);
        close->setFixedSize(20, 20);
        close->setIcon(QIcon(appIcon(AppIcon::close, ink, 13, chip->devicePixelRatioF())));
        QObject::connect(close, &QToolButton::clicked, chip, [onRemove] { onRemove(); });
        row->addWidget(close);
    }
    return chip;
}

// Calls an input's action on a copy: the action may publish state, and the render that follows
// replaces the inputs (the running action among them).
template <typename F, typename... Args>
void fire(const F& action, Args&&... args) {
    // An action that is not set is skipped, so callers need no check of their own. Only the action
    // is copied: the arguments are forwarded as they are, so a caller must not pass a reference
    // into m_inputs, which the action may replace.
    if (!action) return;
    F copy = action;
    copy(std::forward<Args>(args)...);
}

// A menu of the composer: a pop-over above its box on the desktop, an action sheet on touch.
QCoro::Task<std::optional<QVariant>> composerMenu(QWidget* box, bool touch, std::vector<PopoverItem> items,
                                                  QString title) {
    // This is a plain function that hands on the inner task, not a coroutine, so the items are
    // converted before it returns. The touch sheet gets no trailing text: hints such as Ctrl+U
    // appear on the desktop menu alone.
    if (!touch) return showPopoverMenu(box, std::move(items));
    std::vector<SheetAction> actions;
    for (PopoverItem& item : items) {
        actions.push_back(
            {.value = item.value, .icon = item.icon, .label = item.label, .selected = item.checked, .key = item.key});
    }
    return showActionSheet(box, std::move(actions), std::move(title));
}

}  // namespace

// Lists the entries in menu order from the inputs alone. While drawing, everything but the draw
// switch and the command list drops out. With vision, the desktop has one entry for files and
// images, while touch gets separate ones for files, image and camera.
std::vector<PlusEntry> plusEntries(const AppLocalizations& l10n, const ComposerInputs& inputs) {
    std::vector<PlusEntry> entries;
    const bool drawing = inputs.drawing;
    if (!drawing) {
        entries.push_back({PlusAction::attach, AppIcon::document,
                           !inputs.touch && inputs.vision ? l10n.attachFilesOrImages() : l10n.attachFiles(),
                           QStringLiteral("Ctrl+U"), QStringLiteral("attach-file")});
        if (inputs.touch && inputs.vision) {
            entries.push_back({PlusAction::image, AppIcon::image, l10n.addImage(), {}, QStringLiteral("add-image")});
            entries.push_back({PlusAction::camera, AppIcon::image, l10n.takePhoto(), {}, QStringLiteral("take-photo")});
        }
        if (inputs.allowFolders) {
            entries.push_back({PlusAction::folder, AppIcon::folder, l10n.addFolder(), QStringLiteral("/folder"),
                               QStringLiteral("add-folder")});
        }
        entries.push_back({PlusAction::skills, AppIcon::book, l10n.skillsTitle(), QStringLiteral("/skills"),
                           QStringLiteral("skills-menu")});
        // Both optionals tell "not offered" from "off": without a value there is no entry, while a
        // terminal holding false still gets its entry, just unmarked. An empty server list also
        // keeps its entry, and openMcpMenu deals with it.
        if (inputs.mcpServers) {
            entries.push_back({PlusAction::mcp, AppIcon::extension, l10n.mcpTitle(), QStringLiteral("/mcp"),
                               QStringLiteral("mcp-menu")});
        }
        if (inputs.terminal) {
            entries.push_back({PlusAction::terminal,
                               AppIcon::terminal,
                               l10n.terminalTitle(),
                               {},
                               QStringLiteral("terminal-toggle"),
                               *inputs.terminal});
        }
        entries.push_back(
            {PlusAction::web, AppIcon::globe, l10n.webToggle(), {}, QStringLiteral("web-toggle"), inputs.web});
    }
    if (inputs.canDraw)
        entries.push_back({PlusAction::draw, AppIcon::edit, l10n.drawMode(), {}, QStringLiteral("draw-mode"), drawing});
    entries.push_back(
        {PlusAction::commands, AppIcon::more, l10n.cmdAll(), QStringLiteral("/"), QStringLiteral("all-commands")});
    return entries;
}

QString approvalModeLabel(const QWidget* context, ToolApprovalMode mode) {
    const AppLocalizations& l10n = L10nContext::l10n(context);
    return mode == ToolApprovalMode::auto_ ? l10n.approvalModeAuto() : l10n.approvalModeManual();
}

Composer::Composer(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("composer"));
    const AppTheme& theme = appThemeOf(parent);
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    setAccessibleName(l10n.composerHint());
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(8);
    m_palette = new SlashPalette(this);
    m_palette->hide();
    m_palette->onChoose = [this](const SlashCommand& command) { choose(command); };
    // Mouse and arrow keys share m_selected, so a hovered row is also the one that Return chooses.
    m_palette->onHover = [this](int index) {
        m_selected = index;
        renderPalette();
    };
    outer->addWidget(m_palette);

    m_box = new QFrame(this);
    m_box->setObjectName(QStringLiteral("composer-box"));
    m_box->setAccessibleName(l10n.composerHint());
    // The touch look's card colours; the behaviour is the same in both looks.
    const QColor boxFill = theme.sea ? theme.sea->card : theme.scheme.surfaceContainerLow;
    const QColor boxLine = theme.sea ? theme.sea->line : theme.scheme.outlineVariant;
    m_box->setStyleSheet(QStringLiteral("QFrame#composer-box { background: %1; border: 1px solid %2; "
                                        "border-radius: %3px; }")
                             .arg(boxFill.name(QColor::HexArgb), boxLine.name(QColor::HexArgb))
                             .arg(theme.sea ? 22 : 18));
    outer->addWidget(m_box);
    m_boxColumn = new QVBoxLayout(m_box);
    m_boxColumn->setContentsMargins(12, 10, 10, 8);
    m_boxColumn->setSpacing(6);

    m_pending = new QWidget(m_box);
    m_pending->setObjectName(QStringLiteral("composer-pending"));
    m_pending->setAccessibleName(l10n.attachFiles());
    m_pending->hide();
    auto* pendingColumn = new QVBoxLayout(m_pending);
    pendingColumn->setContentsMargins(0, 0, 0, 0);
    pendingColumn->setSpacing(6);
    // The images scroll sideways in a strip of their own, which grows in and out; the spinner
    // turns at its end while files are read in.
    m_stripHolder = new QWidget(m_pending);
    auto* holderColumn = new QVBoxLayout(m_stripHolder);
    holderColumn->setContentsMargins(0, 0, 0, 0);
    m_strip = new QScrollArea(m_stripHolder);
    m_strip->setObjectName(QStringLiteral("pending-images"));
    m_strip->setAccessibleName(l10n.imageBadge());
    m_strip->setFrameShape(QFrame::NoFrame);
    m_strip->setFocusPolicy(Qt::NoFocus);
    m_strip->setFixedHeight(kImageStripHeight);
    m_strip->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_strip->setWidgetResizable(true);
    // Under the box's style sheet the area and its row would paint the application's surface.
    m_strip->setStyleSheet(
        QStringLiteral("#pending-images, #pending-images > QWidget, #pending-strip "
                       "{ background: transparent; }"));
    m_strip->viewport()->setAutoFillBackground(false);
    auto* stripContent = new QWidget(m_strip);
    stripContent->setObjectName(QStringLiteral("pending-strip"));
    stripContent->setAccessibleName(l10n.imageBadge());
    stripContent->setAutoFillBackground(false);
    m_stripRow = new QHBoxLayout(stripContent);
    m_stripRow->setContentsMargins(0, 0, 0, 0);
    m_stripRow->setSpacing(8);
    m_spinner = new Spinner(stripContent, 18);
    m_spinner->setObjectName(QStringLiteral("composer-preparing"));
    m_spinner->setFixedSize(kImageTile, kImageTile);
    m_spinner->hide();
    m_stripRow->addWidget(m_spinner);
    // The stretch keeps the tiles to the left. renderPending inserts images from index 0 up, in
    // front of the spinner, and leaves these two items in place.
    m_stripRow->addStretch(1);
    m_strip->setWidget(stripContent);
    m_strip->hide();
    holderColumn->addWidget(m_strip);
    pendingColumn->addWidget(Motion::resize(m_pending, m_stripHolder));
    m_fileChips = new QWidget(m_pending);
    m_fileChips->setObjectName(QStringLiteral("pending-files"));
    m_fileChips->setAccessibleName(l10n.attachFiles());
    new FlowLayout(m_fileChips, {.gap = 6, .lineGap = 6});
    pendingColumn->addWidget(m_fileChips);
    // This must stay the first item of the column: applyLayout inserts the field or the chips at
    // index 1 and counts on the pending area being at 0.
    m_boxColumn->addWidget(m_pending);

    m_field = new QPlainTextEdit(m_box);
    m_field->setObjectName(QStringLiteral("composer-field"));
    m_field->setAccessibleName(l10n.composerHint());
    m_field->setFrameShape(QFrame::NoFrame);
    // Tab leaves the field instead of typing a tab character. While the palette has matches,
    // eventFilter takes the key first and chooses a command with it.
    m_field->setTabChangesFocus(true);
    m_field->setFont(theme.fontFor(theme.text.bodyLarge));
    QPalette ink = m_field->palette();
    ink.setColor(QPalette::Text, theme.onSurface);
    ink.setColor(QPalette::PlaceholderText, theme.colors.muted);
    ink.setColor(QPalette::Base, Qt::transparent);
    // The palette, not a style sheet: a sheet would bring back the application's placeholder ink.
    m_field->setPalette(ink);
    m_field->viewport()->setAutoFillBackground(false);
    m_field->installEventFilter(this);
    connect(m_field, &QPlainTextEdit::textChanged, this, &Composer::onText);
    m_boxColumn->addWidget(m_field);

    // Left empty here on purpose: applyLayout takes a count of 0 as its first run and then builds
    // the row whatever the width is.
    m_toolRow = new QHBoxLayout;
    m_toolRow->setSpacing(6);
    m_boxColumn->addLayout(m_toolRow);

    m_plus = new QToolButton(m_box);
    m_plus->setObjectName(QStringLiteral("composer-plus"));
    m_plus->setToolTip(l10n.composerMore());
    m_plus->setAccessibleName(l10n.composerMore());
    m_plus->setAutoRaise(true);
    m_plus->setFixedSize(36, 36);
    m_plus->setIcon(QIcon(appIcon(AppIcon::add, theme.onSurfaceVariant, 20, devicePixelRatioF())));
    connect(m_plus, &QToolButton::clicked, this, &Composer::openPlusMenu);

    m_chips = new QWidget(m_box);
    m_chips->setObjectName(QStringLiteral("composer-chips"));
    m_chips->setAccessibleName(l10n.composerMore());
    // Chips wrap at the width they get, each at its own size: squeezed into one row they cut
    // their labels.
    new FlowLayout(m_chips, {.gap = 6, .lineGap = 6});

    m_approval = new QToolButton(m_box);
    m_approval->setObjectName(QStringLiteral("approval-mode"));
    m_approval->setAutoRaise(true);
    m_approval->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_approval->hide();
    connect(m_approval, &QToolButton::clicked, this, &Composer::openApprovalMenu);

    m_send = new SendButton(m_box);
    m_send->setObjectName(QStringLiteral("send"));
    m_send->setAccessibleName(l10n.sendEdited());
    m_send->setToolTip(l10n.sendEdited());
    m_send->setFocusPolicy(Qt::StrongFocus);
    connect(m_send, &QToolButton::clicked, this, &Composer::send);

    // These come last because they reach into nearly every widget made above. m_inputs still holds
    // its defaults here, and setInputs renders everything again on its first call because
    // m_hasInputs is false.
    applyLayout();
    renderChips();
    renderSend();
    onText();
}

void Composer::setInputs(ComposerInputs inputs) {
    // Compared before the move below overwrites the old inputs. Chips are rebuilt only on a real
    // change, as a rebuild replaces their buttons and would lose the focus on one. The size check
    // must come before std::equal: with three iterators it reads as many elements from the second
    // list as the first one has.
    const bool chipsChanged =
        !m_hasInputs || inputs.web != m_inputs.web || inputs.folders != m_inputs.folders ||
        inputs.drawing != m_inputs.drawing || inputs.planning != m_inputs.planning ||
        inputs.terminal != m_inputs.terminal || inputs.mcpServers != m_inputs.mcpServers ||
        inputs.skills.size() != m_inputs.skills.size() ||
        !std::equal(inputs.skills.begin(), inputs.skills.end(), m_inputs.skills.begin(),
                    [](const auto& a, const auto& b) {
                        return a.second == b.second && a.first.key() == b.first.key() && a.first.name == b.first.name;
                    });
    const bool hintChanged = !m_hasInputs || inputs.drawing != m_inputs.drawing || inputs.planning != m_inputs.planning;
    const bool approvalChanged = !m_hasInputs || inputs.approvalMode != m_inputs.approvalMode;
    m_inputs = std::move(inputs);
    m_hasInputs = true;
    if (hintChanged) {
        const AppLocalizations& l10n = L10nContext::l10n(this);
        // Drawing wins over planning when both are on.
        m_field->setPlaceholderText(m_inputs.drawing    ? l10n.drawHint()
                                    : m_inputs.planning ? l10n.planHint()
                                                        : l10n.composerHint());
    }
    if (chipsChanged) renderChips();
    if (approvalChanged) renderApproval();
    // Runs each time, as busy may have changed, and that is not among the comparisons above.
    renderSend();
    // Either condition is enough: a palette that is shown may have to hide, and one with a query
    // may have new commands to list. m_selected is kept, so it can now point past a shorter list;
    // the key handling allows for that.
    if (paletteShown() || query()) renderPalette();
}

bool Composer::paletteShown() const {
    return !m_palette->isHidden();
}

QString Composer::text() const {
    return m_field->toPlainText();
}

void Composer::setText(const QString& text) {
    m_field->setPlainText(text);
    // setPlainText leaves the cursor at the start, so it is moved to let typing go on behind the
    // new text.
    m_field->moveCursor(QTextCursor::End);
}

void Composer::addImage(const QString& base64Jpeg) {
    m_images.append(base64Jpeg);
    renderPending();
    renderSend();
}

void Composer::addFile(AttachedFile file) {
    m_files.push_back(std::move(file));
    renderPending();
    renderSend();
}

void Composer::attach() {
    fire(m_inputs.onAttach);
}

void Composer::setPreparing(bool on) {
    // Several runs may overlap; the spinner stays until the last ends.
    const bool was = preparing();
    // Two overlapping runs count 1, 2, 1, 0, and the strip is rendered only at the first and the
    // last of these steps. An extra "off" stops at 0, so it cannot swallow the next "on".
    m_preparingRuns = std::max(0, m_preparingRuns + (on ? 1 : -1));
    if (preparing() != was) renderPending();
}

void Composer::openPlusMenu() {
    std::vector<PopoverItem> items;
    for (const PlusEntry& entry : plusEntries(L10nContext::l10n(this), m_inputs)) {
        // The action travels through the menu as an int inside the QVariant, and the coroutine
        // below casts it back. The two must stay in step.
        items.push_back({.value = QVariant::fromValue(static_cast<int>(entry.action)),
                         .icon = entry.icon,
                         .label = entry.label,
                         .trailing = entry.hint.isEmpty() ? std::nullopt : std::optional<QString>(entry.hint),
                         .checked = entry.marked,
                         .key = entry.key});
    }
    // The lambda captures nothing and takes all it needs as parameters: these are copied into the
    // coroutine's frame, while captures would die with the lambda when this method returns. The
    // QPointer turns null if the composer is deleted while the menu is open, and no value means
    // the menu was closed without a choice.
    auto run = [](QPointer<Composer> self, QCoro::Task<std::optional<QVariant>> menu) -> QCoro::Task<> {
        const std::optional<QVariant> chosen = co_await std::move(menu);
        if (chosen && self) self->runPlus(static_cast<PlusAction>(chosen->toInt()));
    };
    detach(run(this, composerMenu(m_box, m_inputs.touch, std::move(items), {})), QStringLiteral("plus menu"));
}

void Composer::runPlus(PlusAction action) {
    switch (action) {
        case PlusAction::attach:
            attach();
            return;
        case PlusAction::image:
        case PlusAction::camera:
            fire(m_inputs.onAddImage, action == PlusAction::camera);
            return;
        case PlusAction::folder:
            fire(m_inputs.onAddFolder);
            return;
        case PlusAction::skills:
            openSkillsMenu();
            return;
        case PlusAction::mcp:
            openMcpMenu();
            return;
        case PlusAction::terminal:
            fire(m_inputs.onToggleTerminal);
            return;
        case PlusAction::web:
            fire(m_inputs.onToggleWeb);
            return;
        case PlusAction::draw:
            // Switching from this menu drops what is attached, in both directions, before the
            // owner hears of it. Drawing offers no way to attach in the plus menu either.
            if (!m_images.isEmpty() || !m_files.empty()) {
                m_images.clear();
                m_files.clear();
                renderPending();
                renderSend();
            }
            // Asks for the opposite and leaves m_inputs.drawing alone: the new mode shows when
            // setInputs brings it. The toggles for web, terminal, skills and servers work the same
            // way.
            fire(m_inputs.onDrawing, !m_inputs.drawing);
            return;
        case PlusAction::commands:
            // An earlier Escape may have dismissed exactly "/", and query would then keep the
            // palette closed. Forgetting it first lets the setText below open the palette through
            // onText.
            m_dismissedText = std::nullopt;
            setText(QStringLiteral("/"));
            m_field->setFocus();
            return;
    }
}

// Shared by the skill and server menus: adds the keys and a closing "manage" row, then passes the
// chosen value to picked. The value alone tells that row from a real entry, so no skill key or
// server id may equal kManageValue.
void Composer::openPickMenu(std::vector<PopoverItem> items, const QString& keyPrefix, const QString& manageLabel,
                            const QString& title, std::function<void(Composer*, const QString&)> picked) {
    for (PopoverItem& item : items) item.key = keyPrefix + item.value.toString();
    items.push_back(
        {.value = kManageValue, .icon = AppIcon::settings, .label = manageLabel, .key = keyPrefix + kManageValue});
    // picked is a parameter for the same reason as the others: it has to live in the coroutine's
    // frame until the menu closes. It gets the composer as an argument, so it never needs to
    // capture this and runs only while the composer exists.
    auto run = [](QPointer<Composer> self, QCoro::Task<std::optional<QVariant>> menu,
                  std::function<void(Composer*, const QString&)> picked) -> QCoro::Task<> {
        const std::optional<QVariant> chosen = co_await std::move(menu);
        if (chosen && self) picked(self, chosen->toString());
    };
    detach(run(this, composerMenu(m_box, m_inputs.touch, std::move(items), title), std::move(picked)),
           QStringLiteral("composer menu"));
}

void Composer::openSkillsMenu() {
    // Fired before the list is read: if the owner answers at once through setInputs, the menu
    // shows the fresh skills. A later answer does not change a menu that is already built.
    fire(m_inputs.onRefreshSkills);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    std::vector<PopoverItem> items;
    for (const auto& [skill, on] : m_inputs.skills) {
        items.push_back({.value = skill.key(), .icon = AppIcon::book, .label = skill.name, .checked = on});
    }
    openPickMenu(std::move(items), QStringLiteral("skill-item-"), l10n.skillsManage(), l10n.skillsTitle(),
                 [](Composer* self, const QString& value) {
                     if (value == kManageValue) {
                         fire(self->m_inputs.onOpenSkills);
                         return;
                     }
                     // Looked up again because the inputs may have been replaced while the menu
                     // was open. A skill that has gone meanwhile matches nothing, and nothing
                     // happens.
                     for (const auto& [skill, on] : self->m_inputs.skills) {
                         if (skill.key() != value) continue;
                         // Copied because the action may replace m_inputs and with it the list
                         // this reference points into. The return right after matters for the same
                         // reason: the loop must not step on through a list that is gone.
                         const Skill chosen = skill;
                         fire(self->m_inputs.onToggleSkill, chosen);
                         return;
                     }
                 });
}

void Composer::openMcpMenu() {
    // With nothing to pick from, the management page opens straight away instead of a menu with a
    // single row.
    if (!m_inputs.mcpServers || m_inputs.mcpServers->empty()) {
        fire(m_inputs.onOpenMcp);
        return;
    }
    const AppLocalizations& l10n = L10nContext::l10n(this);
    std::vector<PopoverItem> items;
    for (const McpChoice& server : *m_inputs.mcpServers) {
        items.push_back({.value = server.id, .icon = AppIcon::extension, .label = server.name, .checked = server.on});
    }
    openPickMenu(std::move(items), QStringLiteral("mcp-item-"), l10n.mcpManage(), l10n.mcpTitle(),
                 [](Composer* self, const QString& value) {
                     if (value == kManageValue) {
                         fire(self->m_inputs.onOpenMcp);
                     } else {
                         fire(self->m_inputs.onToggleMcp, value);
                     }
                 });
}

std::optional<QString> Composer::query() const {
    const QString text = m_field->toPlainText();
    // Escape closes the palette for this exact text. After "/mo" and Escape, typing "d" makes the
    // text differ and the palette may open again; going back to "/mo" closes it once more, as the
    // dismissed text is kept.
    if (m_dismissedText && *m_dismissedText == text) return std::nullopt;
    return slashQuery(text);
}

std::vector<SlashCommand> Composer::matches() const {
    const std::optional<QString> q = query();
    return q ? matchSlash(m_inputs.commands, *q) : std::vector<SlashCommand>{};
}

// The send button follows each edit, but the palette is touched only when the query changes, so
// the selection survives edits that leave it alone. A changed query starts again at the first row.
// onPaletteOpen fires just on the step from no query to one, not on each further letter.
void Composer::onText() {
    const std::optional<QString> q = query();
    renderSend();
    if (q == m_lastQuery) return;
    const bool opened = !m_lastQuery && q;
    m_lastQuery = q;
    m_selected = 0;
    renderPalette();
    if (opened) fire(m_inputs.onPaletteOpen);
}

void Composer::renderPalette() {
    if (!query()) {
        m_palette->hide();
        return;
    }
    // The palette stays open when the list is empty: whether it shows depends on the query, not on
    // the matches.
    m_palette->setMatches(matches(), m_selected);
    m_palette->show();
}

void Composer::choose(const SlashCommand& command) {
    // The reference may point into the palette's own list. Clearing the field runs onText, which
    // can render the palette again, so the command is copied before that.
    const SlashCommand chosen = command;
    m_field->clear();
    fire(m_inputs.onCommand, chosen, QString());
}

void Composer::send() {
    const QString text = m_field->toPlainText();
    // The same test as in renderSend, turned round; change both together. Trimming serves this
    // test alone: the text is sent as typed, spaces included.
    if (m_inputs.busy || (text.trimmed().isEmpty() && m_images.isEmpty() && m_files.empty())) return;
    // Only bare text can be a command. With an image or file attached, a text such as "/help" is
    // sent as an ordinary message, so the attachment is not lost. Text that parseSlash does not
    // recognise also goes on as a message.
    if (m_images.isEmpty() && m_files.empty()) {
        if (auto command = parseSlash(text, m_inputs.commands)) {
            m_field->clear();
            fire(m_inputs.onCommand, command->first, command->second);
            return;
        }
    }
    // Copied and cleared before the callback runs, so whatever state onSend publishes meets an
    // empty composer, and text or files added during it are not wiped afterwards.
    const QStringList images = m_images;
    const std::vector<AttachedFile> files = m_files;
    m_images.clear();
    m_files.clear();
    m_field->clear();
    renderPending();
    renderSend();
    fire(m_inputs.onSend, text, images, files);
}

bool Composer::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_field || event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    // The modifiers must be exactly Ctrl, so Ctrl+Shift+U is left alone, and a held key opens the
    // picker once. While drawing, the key goes on to the field.
    if (!key->isAutoRepeat() && key->key() == Qt::Key_U && key->modifiers() == Qt::ControlModifier) {
        if (!m_inputs.drawing) {
            attach();
            return true;
        }
    }
    // Without a query the field handles its own keys: Return then starts a new line, and sending
    // is left to the button.
    if (!query()) return false;
    if (key->key() == Qt::Key_Escape) {
        m_dismissedText = m_field->toPlainText();
        // Reset by hand, as the text has not changed and onText will not run. The next edit that
        // yields a query then counts as an opening and fires onPaletteOpen again.
        m_lastQuery = std::nullopt;
        renderPalette();
        return true;
    }
    const std::vector<SlashCommand> found = matches();
    // With no match there is nothing to choose, so arrows, Return and Tab go back to the field.
    // Escape has been handled above and still closes the palette.
    if (found.empty()) return false;
    const int count = static_cast<int>(found.size());
    switch (key->key()) {
        case Qt::Key_Down:
            // Both directions wrap round. With 5 matches, Down from 4 gives 5 % 5 = 0, and Up from
            // 0 gives (0 + 4) % 5 = 4; adding the count first keeps the value from going negative.
            m_selected = (m_selected + 1) % count;
            renderPalette();
            return true;
        case Qt::Key_Up:
            m_selected = (m_selected + count - 1) % count;
            renderPalette();
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Tab:
            // A held key is swallowed rather than passed on, so its repeats neither choose a
            // command nor put line breaks or focus changes into the field.
            if (key->isAutoRepeat()) return true;
            // New commands from setInputs can shorten the list without resetting m_selected. With
            // 3 matches left and 6 selected, the clamp takes the last one, index 2.
            choose(found[static_cast<size_t>(std::clamp(m_selected, 0, count - 1))]);
            return true;
        default:
            return false;
    }
}

void Composer::renderChips() {
    QLayout* row = m_chips->layout();
    while (QLayoutItem* item = row->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // A chip's own close button may have led here, so the chip is deleted later, after its
            // signal has ended. Hiding it at once takes it off the screen and also marks it for
            // orderTabs, which leaves such chips out. Deleting the item frees the layout's entry,
            // not the widget.
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    const AppLocalizations& l10n = L10nContext::l10n(this);
    int shown = 0;
    auto add = [&](QWidget* chip) {
        row->addWidget(chip);
        ++shown;
    };
    if (m_inputs.web) {
        add(modeChip(m_chips, QStringLiteral("web-chip"), AppIcon::globe, l10n.webToggle(), true, QString(),
                     [this] { fire(m_inputs.onToggleWeb); }));
    }
    for (const auto& [skill, on] : m_inputs.skills) {
        if (!on) continue;
        // The callback keeps its own copy of the skill, since m_inputs.skills may be replaced
        // while the chip lives. The server id and the folder path below are copied for the same
        // reason.
        add(modeChip(m_chips, QStringLiteral("skill-chip-") + skill.key(), AppIcon::memory, skill.name, true,
                     skill.description, [this, skill] { fire(m_inputs.onToggleSkill, skill); }));
    }
    // A terminal that is not offered and one that is switched off both come out false and get no
    // chip.
    if (m_inputs.terminal.value_or(false)) {
        add(modeChip(m_chips, QStringLiteral("terminal-chip"), AppIcon::computer, l10n.terminalTitle(), true,
                     l10n.terminalToolDesc(), [this] { fire(m_inputs.onToggleTerminal); }));
    }
    if (m_inputs.mcpServers) {
        for (const McpChoice& server : *m_inputs.mcpServers) {
            if (!server.on) continue;
            const QString id = server.id;
            add(modeChip(m_chips, QStringLiteral("mcp-chip-") + id, AppIcon::devices, server.name, true, QString(),
                         [this, id] { fire(m_inputs.onToggleMcp, id); }));
        }
    }
    for (const FolderChoice& folder : m_inputs.folders) {
        const QString path = folder.path;
        if (folder.fromProject) {
            // The empty function leaves out the close button: a project's folder cannot be removed
            // from here. The tooltip says where it comes from, and the label shows just the last
            // part of the path.
            add(modeChip(m_chips, QStringLiteral("folder-chip-") + path, AppIcon::folder, lastSegment(path), true,
                         l10n.projectTag() + QStringLiteral(" · ") + path, {}));
        } else {
            add(modeChip(m_chips, QStringLiteral("folder-chip-") + path, AppIcon::folder, lastSegment(path), true, path,
                         [this, path] { fire(m_inputs.onRemoveFolder, path); }));
        }
    }
    if (m_inputs.drawing) {
        add(modeChip(m_chips, QStringLiteral("draw-chip"), AppIcon::edit, l10n.drawMode(), false, QString(),
                     [this] { fire(m_inputs.onDrawing, false); }));
    }
    if (m_inputs.planning) {
        add(modeChip(m_chips, QStringLiteral("plan-chip"), AppIcon::check, l10n.cmdPlan(), false, QString(),
                     [this] { fire(m_inputs.onPlanning, false); }));
    }
    // In the wide layout the chips are the stretching item of the tool row, so they stay even when
    // empty: hidden, they would no longer push the approval and send buttons to the right. In the
    // narrow layout they have a row of their own, which goes when empty.
    m_chips->setVisible(shown > 0 || m_wide);
    // New buttons join the end of the window's focus chain, so the order has to be set again after
    // each rebuild.
    orderTabs();
}

void Composer::renderSend() {
    const bool enabled =
        !m_inputs.busy && (!m_field->toPlainText().trimmed().isEmpty() || !m_images.isEmpty() || !m_files.empty());
    // Only the button follows the text; it draws its own change.
    m_send->setEnabled(enabled);
}

void Composer::renderApproval() {
    // No mode means there is nothing to approve, and the button goes. Otherwise its look depends
    // on the mode and on m_approvalCompact, which applyLayout sets before it calls this.
    if (!m_inputs.approvalMode) {
        m_approval->hide();
        return;
    }
    const AppTheme& theme = appThemeOf(this);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    const ToolApprovalMode mode = *m_inputs.approvalMode;
    const bool automatic = mode == ToolApprovalMode::auto_;
    const QColor ink = automatic ? theme.highlight : theme.onSurfaceVariant;
    // A style sheet of its own drops the inherited font.
    m_approval->setFont(theme.fontFor(theme.text.labelMedium));
    QColor tint = theme.highlight;
    // 0.12 comes to about 31 of 255. The sheet below therefore needs the HexArgb form of the name,
    // as the plain one would give a solid fill.
    tint.setAlphaF(0.12);
    const QString label = approvalModeLabel(this, mode);
    m_approval->setIcon(QIcon(appIcon(automatic ? AppIcon::warning : AppIcon::info, ink, 16, devicePixelRatioF())));
    m_approval->setText(m_approvalCompact ? QString() : label + QStringLiteral(" ▾"));
    m_approval->setToolButtonStyle(m_approvalCompact ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
    // The compact button shows an icon alone, so the tooltip takes over naming the current mode.
    // The accessible name has it in both forms.
    m_approval->setToolTip(m_approvalCompact ? l10n.approvalModeTooltip() + QStringLiteral(": ") + label
                                             : l10n.approvalModeTooltip());
    m_approval->setAccessibleName(l10n.approvalModeTooltip() + QStringLiteral(": ") + label);
    m_approval->setStyleSheet(
        QStringLiteral("QToolButton#approval-mode { color: %1; background: %2; border: none; "
                       "border-radius: 10px; padding: 4px 8px; }")
            .arg(ink.name(), automatic ? tint.name(QColor::HexArgb) : QStringLiteral("transparent")));
    m_approval->show();
}

void Composer::openApprovalMenu() {
    const AppLocalizations& l10n = L10nContext::l10n(this);
    // Without a mode, manual counts as the current one, here and in chooseApprovalMode alike.
    const ToolApprovalMode current = m_inputs.approvalMode.value_or(ToolApprovalMode::manual);
    struct Choice {
        ToolApprovalMode mode;
        AppIcon icon;
        QString key;
        QString description;
    };
    const Choice choices[] = {
        {ToolApprovalMode::manual, AppIcon::info, QStringLiteral("approval-mode-manual"),
         l10n.approvalModeManualDesc()},
        {ToolApprovalMode::auto_, AppIcon::warning, QStringLiteral("approval-mode-auto"), l10n.approvalModeAutoDesc()},
    };
    // Serves both the sheet and the pop-over: each carries the mode as an int, and the composer
    // may be gone by the time either closes.
    auto run = [](QPointer<Composer> self, QCoro::Task<std::optional<QVariant>> menu) -> QCoro::Task<> {
        const std::optional<QVariant> chosen = co_await std::move(menu);
        if (chosen && self) self->chooseApprovalMode(static_cast<ToolApprovalMode>(chosen->toInt()));
    };
    // Touch platforms: an action sheet with radio marks; the desktop: a pop-over at the button.
    if (m_inputs.touch) {
        std::vector<SheetAction> actions;
        for (const Choice& choice : choices) {
            actions.push_back({.value = static_cast<int>(choice.mode),
                               .icon = choice.icon,
                               .label = approvalModeLabel(this, choice.mode),
                               .subtitle = choice.description,
                               .radio = true,
                               .selected = choice.mode == current,
                               .key = choice.key});
        }
        detach(run(this, showActionSheet(this, std::move(actions), l10n.approvalModeTooltip())),
               QStringLiteral("approval menu"));
        return;
    }
    std::vector<PopoverItem> items;
    for (const Choice& choice : choices) {
        items.push_back({.value = static_cast<int>(choice.mode),
                         .icon = choice.icon,
                         .label = approvalModeLabel(this, choice.mode),
                         .subtitle = choice.description,
                         .checked = choice.mode == current,
                         .key = choice.key});
    }
    detach(run(this, showPopoverMenu(m_approval, std::move(items))), QStringLiteral("approval menu"));
}

// Going back to manual takes effect at once, while automatic has to be confirmed first. Picking
// the current mode again does nothing, so it does not ask a second time.
void Composer::chooseApprovalMode(ToolApprovalMode picked) {
    const ToolApprovalMode current = m_inputs.approvalMode.value_or(ToolApprovalMode::manual);
    if (picked == current) return;
    if (picked == ToolApprovalMode::manual) {
        fire(m_inputs.onApprovalMode, picked);
        return;
    }
    const AppLocalizations& l10n = L10nContext::l10n(this);
    QPointer<Composer> self(this);
    auto ask = [](QPointer<Composer> self, ConfirmSpec spec) -> QCoro::Task<> {
        const bool confirmed = co_await confirmAction(self, std::move(spec));
        // Reads the callback from the inputs as they are now, after the dialog, not from those in
        // place when it opened. Cancelling leaves the mode as it was, since nothing was changed
        // beforehand.
        if (confirmed && self) fire(self->m_inputs.onApprovalMode, ToolApprovalMode::auto_);
    };
    detach(ask(self, {.title = l10n.approvalAutoTitle(),
                      .body = l10n.approvalAutoBody(),
                      .confirmLabel = l10n.approvalAutoConfirm(),
                      .cancelLabel = l10n.cancelButton(),
                      .icon = AppIcon::warning,
                      .destructive = true,
                      .confirmKey = QStringLiteral("approval-auto-confirm"),
                      .cancelKey = QStringLiteral("approval-auto-cancel")}),
           QStringLiteral("approval mode"));
}

// Rebuilds all tiles and chips from m_images and m_files on each change. This keeps the index in
// each remove callback equal to its place in the list: after B goes from A, B, C, the new tile for
// C carries 1 instead of 2.
void Composer::renderPending() {
    // Keeps the strip's spinner and its closing stretch.
    const auto clear = [](QLayout* row, QWidget* keep) {
        // Runs backwards because takeAt shifts the later items down. The stretch is an item
        // without a widget, which is what the null check skips. As in renderChips, removal may
        // start from a click on one of these widgets, hence deleteLater.
        for (int i = row->count() - 1; i >= 0; --i) {
            QWidget* w = row->itemAt(i)->widget();
            if (!w || w == keep) continue;
            delete row->takeAt(i);
            w->hide();
            w->deleteLater();
        }
    };
    clear(m_stripRow, m_spinner);
    clear(m_fileChips->layout(), nullptr);
    int at = 0;
    for (int i = 0; i < m_images.size(); ++i) {
        m_stripRow->insertWidget(at++, new PendingImage(m_images[i], i, m_strip->widget(), [this, i] {
                                     // The check keeps a callback from a tile that has already
                                     // been replaced from reaching past the end of a shorter list.
                                     // The file chips below do the same.
                                     if (i < m_images.size()) m_images.removeAt(i);
                                     renderPending();
                                     renderSend();
                                 }));
    }
    m_spinner->setVisible(preparing());
    const bool strip = !m_images.isEmpty() || preparing();
    m_strip->setVisible(strip);
    // Without the motion box the holder would keep its place in the column when empty.
    if (m_stripHolder->parentWidget() == m_pending) m_stripHolder->setVisible(strip);
    for (int i = 0; i < static_cast<int>(m_files.size()); ++i) {
        auto* chip = new FileChip(
            m_files[static_cast<size_t>(i)],
            [this, i] {
                if (i < static_cast<int>(m_files.size())) m_files.erase(m_files.begin() + i);
                renderPending();
                renderSend();
            },
            m_fileChips);
        chip->setObjectName(QStringLiteral("pending-file-%1").arg(i));
        m_fileChips->layout()->addWidget(chip);
    }
    m_fileChips->setVisible(!m_files.empty());
    // Hides the whole area when nothing waits, so the column leaves no gap above the field.
    m_pending->setVisible(strip || !m_files.empty());
    orderTabs();
}

void Composer::applyLayout() {
    // The approval threshold grows with the text scale: at 1.5 the label gives way to the icon at
    // one and a half times the width. The threshold for the wide layout does not scale.
    const int width = this->width();
    const bool wide = width >= (onDesktop() ? kWideDesktopWidth : kWideWidth);
    const bool compact = width < kCompactApprovalWidth * appThemeOf(this).textScale;
    const bool first = m_toolRow->count() == 0;
    // Runs on each resize, so it must be cheap when nothing crosses a threshold. It also ends the
    // loop: the new field height below may bring another resize event, which finds the flags
    // already set and returns here.
    if (!first && wide == m_wide && compact == m_approvalCompact) return;
    m_wide = wide;
    m_approvalCompact = compact;
    // Rebuilt in place: the same widgets, another arrangement.
    while (m_toolRow->count() > 0) delete m_toolRow->takeAt(0);
    // Taking items from the tool row above detached whatever was there; these two calls do the
    // same for the column, as the field and the chips swap places between the two. Removing a
    // widget that a layout does not hold does nothing.
    m_boxColumn->removeWidget(m_chips);
    m_boxColumn->removeWidget(m_field);
    const QFontMetrics metrics(m_field->font());
    if (m_wide) {
        m_boxColumn->insertWidget(1, m_field);
        // Four lines of text here and two in the narrow layout, each with 12 to spare. A line
        // spacing of 20 gives 92 here and 52 there; at 16 the narrow field would be 44 and is
        // raised to 48.
        m_field->setFixedHeight(metrics.lineSpacing() * 4 + 12);
        // When the chips wrap, the plus stays by their first row and the buttons by their last,
        // so that Tab keeps to reading order.
        m_toolRow->addWidget(m_plus, 0, Qt::AlignTop);
        m_toolRow->addWidget(m_chips, 1);
        m_toolRow->addWidget(m_approval, 0, Qt::AlignBottom);
        m_toolRow->addSpacing(4);
        m_toolRow->addWidget(m_send, 0, Qt::AlignBottom);
    } else {
        m_boxColumn->insertWidget(1, m_chips);
        m_field->setFixedHeight(std::max(48, metrics.lineSpacing() * 2 + 12));
        m_toolRow->addWidget(m_plus, 0, Qt::AlignBottom);
        m_toolRow->addWidget(m_field, 1);
        m_toolRow->addWidget(m_approval, 0, Qt::AlignBottom);
        m_toolRow->addWidget(m_send, 0, Qt::AlignBottom);
    }
    // The chips' visibility depends on m_wide and the approval label on m_approvalCompact, so both
    // are rendered again. renderChips also sets the tab order for the new arrangement.
    renderChips();
    renderApproval();
}

void Composer::orderTabs() {
    // Reading order: the pending files above the box's rows, then the rows as laid out.
    QList<QWidget*> chain;
    // Chips made before the composer is first shown are not visible yet, only those hidden on
    // purpose (a removed chip waiting for deletion) stay out.
    const auto shownWith = [](QWidget* widget, QWidget* row) {
        for (; widget && widget != row; widget = widget->parentWidget()) {
            // Both conditions are needed: a widget that was never shown counts as hidden too, but
            // only a call such as hide() sets the explicit flag. The walk up to the row also
            // catches a button whose chip, not the button itself, was hidden.
            if (widget->isHidden() && widget->testAttribute(Qt::WA_WState_ExplicitShowHide)) return false;
        }
        return true;
    };
    const auto buttonsOf = [&shownWith](QWidget* row) {
        QList<QWidget*> found;
        for (QToolButton* button : row->findChildren<QToolButton*>()) {
            if (shownWith(button, row)) found << button;
        }
        // Wrapped rows read line by line: a button goes by where its chip sits, as chips of a line
        // share their top but not their height.
        const auto place = [row](QWidget* button) {
            QWidget* at = button;
            for (QWidget* up = button; up && up != row; up = up->parentWidget()) {
                if (up->parentWidget() && dynamic_cast<FlowLayout*>(up->parentWidget()->layout())) at = up;
            }
            // Pairs compare by y first and then x, so a chip at (120, 0) comes before one at (0,
            // 34) on the next line.
            const QPoint point = at->mapTo(row, QPoint());
            return std::pair(point.y(), point.x());
        };
        std::sort(found.begin(), found.end(), [&](QWidget* a, QWidget* b) { return place(a) < place(b); });
        return found;
    };
    // The pending list in its own order: new rows have no place yet when this runs.
    for (QWidget* tile : m_strip->widget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (tile->isHidden() || tile == m_spinner) continue;
        for (QToolButton* button : tile->findChildren<QToolButton*>()) chain << button;
    }
    for (QWidget* chip : m_fileChips->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (chip->isHidden()) continue;
        for (QToolButton* button : chip->findChildren<QToolButton*>()) chain << button;
    }
    if (m_wide) {
        chain << m_field << m_plus << buttonsOf(m_chips);
    } else {
        chain << buttonsOf(m_chips) << m_plus << m_field;
    }
    // Hidden buttons may stay in the chain, as Tab passes over them. These two and the field are
    // in it in both layouts, so the chain is never empty and chain[0] below exists.
    chain << m_approval << m_send;
    // Hung in after the first widget before them that takes focus and is neither one of them nor
    // inside one (the field's scroll bars move with the field): Qt orders nothing after a widget
    // without focus. With none, the composer is all the window's chain holds, already in a ring.
    const auto anchors = [&chain](QWidget* widget) {
        return widget->focusPolicy() != Qt::NoFocus &&
               std::none_of(chain.begin(), chain.end(),
                            [widget](QWidget* member) { return member == widget || member->isAncestorOf(widget); });
    };
    // Walks back from the field until something can serve as an anchor. The focus chain is a ring,
    // so the walk also has to stop at the window or on coming back to the field; both mean there
    // is no anchor.
    QWidget* before = m_field->previousInFocusChain();
    while (before && before != window() && before != m_field && !anchors(before))
        before = before->previousInFocusChain();
    if (before == window() || before == m_field) before = nullptr;
    if (before) QWidget::setTabOrder(before, chain[0]);
    // setTabOrder puts its second widget right behind its first, so going through the pairs from
    // the front builds the whole chain. In any other order a later call could move a widget away
    // from the one it was placed behind.
    for (qsizetype i = 1; i < chain.size(); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);
}

void Composer::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    applyLayout();
}

}  // namespace vorblen
