/*
 * Turns a family name into a top-level widget filled with fixed sample content. buildKitFamily
 * compares the name and calls one builder; each builder starts from kitPage, which makes the root
 * and scopes theme, motion and language to it, and then lays its controls out below that root.
 * Families that need something open over the page, such as a dialog, a toast or a menu, hand that
 * step to OnFirstShow, so it runs from the event loop after the root is shown. The root comes back
 * without a parent, so the caller owns it and, through it, the widgets below it.
 */
#include "tests/ui/kit_gallery.h"

#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <functional>
#include <memory>

#include "app/core/async/detach.h"
#include "app/features/update/update_dialog.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_mark.h"
#include "app/ui/app_style.h"
#include "app/ui/balanced_text.h"
#include "app/ui/connection_route.h"
#include "app/ui/copy_row.h"
#include "app/ui/decor.h"
#include "app/ui/empty_state.h"
#include "app/ui/motion.h"
#include "app/ui/page_heading.h"
#include "app/ui/popover.h"
#include "app/ui/section_label.h"
#include "app/ui/setting_rows.h"
#include "app/ui/sheets.h"
#include "app/ui/status_banner.h"
#include "app/ui/status_pill.h"
#include "app/ui/surface_card.h"
#include "app/ui/toast.h"
#include "app/ui/touch_look.h"
#include "app/ui/window_buttons.h"

namespace vorblen::gallery {

namespace {

// Scopes are set on the root before it is returned, so a builder can create children that look up
// the theme or language in their constructors. The root has no parent and no layout yet: the
// caller takes ownership, and the builder installs the one layout a QWidget can have.
QWidget* kitPage(Brightness brightness, const QString& locale, bool touch, QSize size) {
    installAppStyle();
    auto* root = new QWidget;
    AppTheme theme = buildAppTheme(brightness, touch);
    // The fonts follow the language, so they are filled in after the theme is built and before it
    // is moved into the scope; theme is not to be read after that move.
    theme.fontFamilies = fontFamiliesFor(locale);
    setThemeScope(root, std::move(theme));
    setMotionScope(root, true);
    setLocalizationScope(root, AppLocale(locale));
    root->setObjectName(QStringLiteral("gallery"));
    root->resize(size);
    return root;
}

// Runs the action once, just after the widget is first shown.
class OnFirstShow : public QObject {
public:
    // Becomes a child of the widget it watches, which is why callers write a bare new and drop the
    // pointer: the filter and its action are deleted along with the widget.
    OnFirstShow(QWidget* widget, std::function<void()> action) : QObject(widget), m_action(std::move(action)) {
        widget->installEventFilter(this);
    }

protected:
    // Starts the action on the first Show event only. Returning false lets the widget handle the
    // event as usual, so the filter never holds back the show itself.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && m_action) {
            // The action is taken out and the member cleared before anything runs. A moved-from
            // std::function has no guaranteed state, so the explicit null is what makes the test
            // above fail when the widget is hidden and shown again.
            auto action = std::move(m_action);
            m_action = nullptr;
            // A zero timer fires once control is back in the event loop, after the show event has
            // been dealt with. Passing watched as the context drops the call if the widget is
            // destroyed first. A caller that never processes events will see the page without its
            // overlay.
            QTimer::singleShot(0, watched, action);
        }
        return false;
    }

private:
    // Empty once the action has been queued; that emptiness is the only record that the first show
    // has happened.
    std::function<void()> m_action;
};

// A small caption in the muted colour. Font and colour are read from the parent's theme at this
// moment, so the parent must already be inside a theme scope; a later change of theme does not
// reach the label through this code.
QLabel* note(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    const AppTheme& theme = appThemeOf(parent);
    label->setFont(theme.fontFor(theme.text.labelSmall));
    // Works on a copy of the label's palette and changes the text colour alone, leaving its other
    // roles as they were.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, theme.colors.muted);
    label->setPalette(palette);
    return label;
}

// A page under an overlay: a heading and a card of rows, so the blur has something to blur.
void backdropContent(QWidget* root) {
    // Installs the root's layout, so a builder that calls this must not set a layout of its own on
    // the same root.
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(32, 24, 32, 24);
    layout->addWidget(new PageHeading(QStringLiteral("Models"), root));
    auto* card = new SurfaceCard({.padding = QMargins(0, 4, 0, 4)}, root);
    for (const char* title : {"Qwen 7B Instruct", "Llama 3 8B", "Phi 3 mini"}) {
        card->body()->addWidget(new SettingRow({.title = QString::fromLatin1(title),
                                                .description = QStringLiteral("4.1 GB · Q4_K_M"),
                                                .value = QStringLiteral("Ready")},
                                               card));
    }
    layout->addWidget(card);
    // Takes up the spare height, so the heading and the card stay at the top at their natural
    // size.
    layout->addStretch(1);
}

// The state picks the overlay: prompt opens a text question with its error showing, danger a
// destructive confirmation, and anything else the plain sign-out confirmation. Root and state are
// captured by value because the action runs after this function has returned.
QWidget* dialogs(Brightness brightness, const QString& locale, const QString& state) {
    QWidget* root = kitPage(brightness, locale, false, QSize(760, 520));
    backdropContent(root);
    new OnFirstShow(root, [root, state] {
        if (state == QLatin1String("prompt")) {
            AskTextSpec spec;
            spec.title = QStringLiteral("Rename the device");
            spec.confirmLabel = QStringLiteral("Rename");
            spec.initial = QStringLiteral("Kitchen tablet");
            spec.helper = QStringLiteral("Shown on the host's list of devices");
            spec.key = QStringLiteral("rename");
            // Refuses whatever is typed, so one submit is enough to bring up the error, and the
            // prompt cannot be completed with any name.
            spec.validate = [](const QString&) -> std::optional<QString> {
                return QStringLiteral("Another device already has this name");
            };
            // The task goes to detach so that this handler does not wait for an answer. The lookup
            // below then expects the prompt's field to exist already; if it does not, the null
            // check skips the submit and the prompt shows without an error.
            detach(askText(root, spec), QStringLiteral("gallery prompt"));
            // Submitted once, to show the error.
            if (auto* field = root->findChild<QLineEdit*>(QStringLiteral("rename-field"))) {
                // Emits the field's own signal, which runs whatever is connected to it as a press
                // of Enter would, with no key event and no need for keyboard focus.
                Q_EMIT field->returnPressed();
            }
            return;
        }
        ConfirmSpec spec;
        // One flag chooses title, body, button label, icon and the destructive look together, so
        // the two confirmations cannot end up with mixed parts.
        const bool danger = state == QLatin1String("danger");
        spec.title = danger ? QStringLiteral("Delete this model?") : QStringLiteral("Sign out of this device?");
        spec.body = danger ? QStringLiteral("The file is removed from disk. Chats that used it keep their text.")
                           : QStringLiteral("You can pair it again at any time with a new code.");
        spec.confirmLabel = danger ? QStringLiteral("Delete") : QStringLiteral("Sign out");
        spec.icon = danger ? AppIcon::remove : AppIcon::help;
        spec.destructive = danger;
        spec.confirmKey = QStringLiteral("confirm");
        spec.cancelKey = QStringLiteral("cancel");
        detach(confirmAction(root, spec), QStringLiteral("gallery confirm"));
    });
    return root;
}

// Raises two messages one straight after the other on the same root, which exercises what happens
// when a toast arrives while another is still up.
QWidget* toast(Brightness brightness, const QString& locale) {
    QWidget* root = kitPage(brightness, locale, false, QSize(760, 360));
    backdropContent(root);
    new OnFirstShow(root, [root] {
        showToast(root, QStringLiteral("Copied the pairing code"));
        // Looked up in English whatever the page's locale is, so a page built with ja still gets
        // the English text here, like the literal message before it.
        showToast(root, lookupAppLocalizations(AppLocale(QStringLiteral("en"))).copied());
    });
    return root;
}

// A grid with one line per case: the case's name in column 0 and its three buttons in columns 1 to
// 3, with no horizontal gap so that the buttons touch as they do in a title bar.
QWidget* captionButtons(Brightness brightness, const QString& locale) {
    QWidget* root = kitPage(brightness, locale, false, QSize(420, 260));
    auto* grid = new QGridLayout(root);
    grid->setContentsMargins(24, 16, 24, 16);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(12);
    struct Row {
        const char* name;
        int hovered;  // the button under the pointer, -1 none
        bool maximized;
    };
    // The hovered number is an index into the glyphs array built for each row: 0 is minimise and 2
    // is close. Close has a row of its own, separate from the hovered minimise button.
    const Row rows[] = {
        {"normal", -1, false}, {"hovered", 0, false}, {"hovered close", 2, false}, {"maximised", -1, true}};
    int r = 0;
    for (const Row& row : rows) {
        grid->addWidget(note(QString::fromLatin1(row.name), root), r, 0);
        // The order here is the order on screen and the meaning of the hovered index, so moving an
        // entry also changes which button a row marks as hovered. Only the middle glyph depends on
        // the maximised flag.
        const CaptionGlyph glyphs[] = {CaptionGlyph::minimize,
                                       row.maximized ? CaptionGlyph::restore : CaptionGlyph::maximize,
                                       CaptionGlyph::close};
        for (int c = 0; c < 3; ++c) {
            auto* button = new CaptionButton(glyphs[c], root);
            // Row and column make the name unique across the grid; the close button of the third
            // row, for example, is caption-2-2.
            button->setObjectName(QStringLiteral("caption-%1-%2").arg(r).arg(c));
            button->setAccessibleName(QStringLiteral("caption %1").arg(c));
            // QWidget::underMouse reads this attribute, so setting it by hand gives the hovered
            // look with no pointer present. A real enter or leave event would overwrite it.
            if (c == row.hovered) button->setAttribute(Qt::WA_UnderMouse, true);
            grid->addWidget(button, r, c + 1);
        }
        ++r;
    }
    // Column 4 holds nothing and takes all the spare width, which keeps the buttons side by side.
    // After the loop r is 4, the first empty row, and it takes the spare height in the same way.
    grid->setColumnStretch(4, 1);
    grid->setRowStretch(r, 1);
    return root;
}

// Two equal columns on one page: the left one has the heading, copy rows, banners, pills and a
// full empty state, the right one the app marks and a bare empty state. State is not taken, since
// everything is visible at once.
QWidget* furniture(Brightness brightness, const QString& locale) {
    QWidget* root = kitPage(brightness, locale, false, QSize(1040, 900));
    // A reference into the theme scoped to the root, so the sample colours below follow the
    // requested brightness. It is used only while the page is being built.
    const AppColors& colors = appThemeOf(root).colors;
    auto* grid = new QGridLayout(root);
    grid->setContentsMargins(24, 16, 24, 16);
    grid->setHorizontalSpacing(24);
    grid->setVerticalSpacing(8);
    auto* left = new QVBoxLayout();
    auto* right = new QVBoxLayout();
    grid->addLayout(left, 0, 0);
    grid->addLayout(right, 0, 1);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);

    left->addWidget(new PageHeading(QStringLiteral("Remote access"), root));
    left->addWidget(new SectionLabel(QStringLiteral("ADDRESS"), QMargins(4, 20, 4, 8), root));
    auto* card = new SurfaceCard({.padding = QMargins(0, 4, 0, 4), .key = QStringLiteral("address-card")}, root);
    card->setAccessibleName(QStringLiteral("Address"));
    card->body()->addWidget(
        new CopyRow({.label = QStringLiteral("Host"), .value = QStringLiteral("203.0.113.7:18251")}, card));
    // Unlike the row above it, this one carries a separate shown text, with dots after the prefix,
    // next to the complete value.
    card->body()->addWidget(new CopyRow({.label = QStringLiteral("Key"),
                                         .value = QStringLiteral("vb1-8f2c9a71d4"),
                                         .shown = QStringLiteral("vb1-••••••••••"),
                                         .key = QStringLiteral("host-key")},
                                        card));
    left->addWidget(card);
    left->addWidget(new SectionLabel(QStringLiteral("STATUS"), QMargins(4, 18, 4, 8), root));
    left->addWidget(new StatusBanner(
        {.tone = BannerTone::progress, .text = QStringLiteral("Opening a port on the router…")}, root));
    left->addSpacing(8);
    // The only banner here with an action. Its callback is empty, so the button can be drawn and
    // pressed without changing the page.
    left->addWidget(new StatusBanner({.tone = BannerTone::error,
                                      .text = QStringLiteral("The router refused the port mapping."),
                                      .action = BannerAction{QStringLiteral("Retry"), [] {}, QStringLiteral("retry")},
                                      .key = QStringLiteral("route-problem")},
                                     root));
    left->addSpacing(8);
    left->addWidget(new StatusBanner(
        {.tone = BannerTone::info, .text = QStringLiteral("Devices at home connect directly.")}, root));
    left->addSpacing(12);
    auto* pills = new QHBoxLayout();
    pills->setSpacing(8);
    // The pills step through the optional parts: text alone, then icon with fill and colour, twice
    // with different colours, and last a fill and colour without an icon.
    pills->addWidget(new StatusPill({.text = QStringLiteral("Idle")}, root));
    pills->addWidget(new StatusPill({.text = QStringLiteral("Online"),
                                     .icon = AppIcon::checkCircle,
                                     .fill = colors.successFill,
                                     .color = colors.onSuccessFill},
                                    root));
    pills->addWidget(new StatusPill({.text = QStringLiteral("Update"),
                                     .icon = AppIcon::refresh,
                                     .fill = colors.highlightFill,
                                     .color = colors.highlight},
                                    root));
    pills->addWidget(
        new StatusPill({.text = QStringLiteral("Starting"), .fill = colors.tint, .color = colors.warning}, root));
    // Without this stretch the row's spare width would be shared out among the pills.
    pills->addStretch(1);
    left->addLayout(pills);
    left->addSpacing(12);
    // No padding on the card, so the spacing around the text, the icon and the button is what the
    // empty state brings itself.
    auto* empty = new SurfaceCard({.padding = QMargins(0, 0, 0, 0)}, root);
    empty->body()->addWidget(new EmptyState(
        {.icon = AppIcon::computer,
         .title = QStringLiteral("No paired devices"),
         .message = QStringLiteral("Pair a phone or a laptop with a short code to chat with this host from anywhere."),
         .action = EmptyStateAction{QStringLiteral("Pair a device"), [] {}, QStringLiteral("pair")}},
        empty));
    left->addWidget(empty);
    left->addStretch(1);

    auto* marks = new QHBoxLayout();
    marks->setSpacing(16);
    // The three sizes are aligned to the bottom so that they stand on a common line; the default
    // alignment would let each cell fill the row's height.
    for (const double size : {56.0, 26.0, 22.0}) marks->addWidget(new AppMark(size, root), 0, Qt::AlignBottom);
    marks->addStretch(1);
    right->addLayout(marks);
    right->addSpacing(12);
    // The smallest form of an empty state, with an icon and a message but no title or action, on a
    // card whose colour is overridden with the sidebar's.
    auto* bare = new SurfaceCard({.padding = QMargins(0, 0, 0, 0), .color = colors.sidebar}, root);
    bare->body()->addWidget(
        new EmptyState({.icon = AppIcon::info, .message = QStringLiteral("Nothing here yet.")}, bare));
    right->addWidget(bare);
    right->addStretch(1);
    return root;
}

// The drawn extras: a ripple pattern placed by hand, and a grid of labelled usage bars and
// sparklines with ordinary values first and edge cases beside them.
QWidget* decor(Brightness brightness, const QString& locale) {
    QWidget* root = kitPage(brightness, locale, false, QSize(760, 420));
    auto* ripple = new RipplePattern(root);
    // The pattern is not in the layout, so its place is computed for the 760-pixel page: x is 580
    // and y is -140. The root clips the 140 pixels above its top edge. A later resize does not
    // move it, and a change of page width has to be repeated here.
    ripple->move(760 - 320 + 140, -140);
    auto* grid = new QGridLayout(root);
    grid->setContentsMargins(24, 24, 24, 24);
    grid->setVerticalSpacing(14);
    grid->setHorizontalSpacing(16);
    // Each pair is a fraction and the tight flag. Besides two ordinary fills there is 1.4, which
    // is over full, and 0, which is empty.
    const std::pair<double, bool> bars[] = {{0.3, false}, {0.92, true}, {1.4, false}, {0, false}};
    int row = 0;
    for (const auto& [fraction, tight] : bars) {
        // The label caps the fraction at 1.0 while the bar below gets it uncapped. 0.3 becomes 4.8
        // times 1073741824, or 5153960755 bytes after truncation; 1.4 counts as 1.0 and gives
        // 17179869184, the full 16.
        grid->addWidget(note(QStringLiteral("%1 / 16.0 GB")
                                 .arg(gigabytes(static_cast<qint64>(std::min(fraction, 1.0) * 16 * 1073741824.0))),
                             root),
                        row, 0);
        grid->addWidget(new UsageBar(root, fraction, tight), row, 1);
        ++row;
    }
    // The later series are the awkward ones for a line chart: one value has no second point to
    // draw to, all zeros have a maximum of zero, and a flat series has no spread between lowest
    // and highest.
    const std::vector<double> series[] = {{12, 18, 15, 22, 30, 28, 35, 31, 40, 38}, {5}, {0, 0, 0}, {3, 3, 3, 3}};
    const char* names[] = {"speeds", "one value", "all zero", "flat"};
    // The index pairs a series with its name, so both arrays need exactly the four entries this
    // loop counts; a new case means changing all three places.
    for (int i = 0; i < 4; ++i) {
        grid->addWidget(note(QString::fromLatin1(names[i]), root), row, 0);
        auto* line = new Sparkline(root);
        line->setValues(series[i]);
        grid->addWidget(line, row, 1);
        ++row;
    }
    // Columns 1 and 2 share the spare width, but column 2 is empty, so the bars and lines do not
    // run across the whole page. The minimum of 360 keeps them readable whatever the labels take.
    grid->setColumnStretch(1, 1);
    grid->setColumnMinimumWidth(1, 360);
    grid->setColumnStretch(2, 1);
    grid->setRowStretch(row, 1);
    // Puts the pattern at the bottom of the stacking order, so the labels, bars and lines are
    // painted over it.
    ripple->lower();
    return root;
}

// One column per language, each with the same sentence set twice: in BalancedText above and in an
// ordinary wrapped label below. The locale argument is left unnamed because the page is fixed to
// English and each column scopes its own language.
QWidget* balanced(Brightness brightness, const QString&) {
    QWidget* root = kitPage(brightness, QStringLiteral("en"), false, QSize(1040, 560));
    auto* grid = new QGridLayout(root);
    grid->setContentsMargins(24, 16, 24, 16);
    grid->setHorizontalSpacing(24);
    grid->setVerticalSpacing(6);
    const std::pair<const char*, QString> texts[] = {
        {"en", QStringLiteral("Keeps the model in memory between chats so that the next answer starts at once")},
        {"de",
         QStringLiteral("Hält das Modell zwischen den Chats im Speicher, damit die nächste Antwort sofort beginnt")},
        {"ko", QStringLiteral("다음 답변이 바로 시작되도록 채팅 사이에 모델을 메모리에 유지합니다")},
    };
    int column = 0;
    for (const auto& [language, text] : texts) {
        auto* box = new QWidget(root);
        // Both scopes go on the box before its children are made, so the widgets inside resolve to
        // the column's language and fonts and not to those of the root.
        setLocalizationScope(box, AppLocale(QString::fromLatin1(language)));
        // Built anew for each column, because the font list differs by language and the previous
        // theme has been moved away.
        AppTheme theme = buildAppTheme(brightness, false);
        theme.fontFamilies = fontFamiliesFor(QString::fromLatin1(language));
        setThemeScope(box, std::move(theme));
        auto* layout = new QVBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        layout->addWidget(note(QStringLiteral("%1 · balanced").arg(QString::fromLatin1(language)), box));
        auto* card = new SurfaceCard({.padding = QMargins(14, 12, 14, 12)}, box);
        auto* balancedText = new BalancedText(text, card);
        card->body()->addWidget(balancedText);
        layout->addWidget(card);
        layout->addWidget(note(QStringLiteral("%1 · plain").arg(QString::fromLatin1(language)), box));
        auto* plainCard = new SurfaceCard({.padding = QMargins(14, 12, 14, 12)}, box);
        auto* plain = new QLabel(text, plainCard);
        plain->setWordWrap(true);
        // Read from the box, not the root, so the plain label gets the fonts chosen for this
        // language. A bare QLabel does not pick up the kit's theme by itself, so its font and word
        // wrap are set here.
        const AppTheme& scoped = appThemeOf(box);
        plain->setFont(scoped.fontFor(scoped.text.bodyMedium));
        plainCard->body()->addWidget(plain);
        layout->addWidget(plainCard);
        layout->addStretch(1);
        grid->addWidget(box, 0, column++);
    }
    // Equal stretch gives the three languages the same width, which makes their line breaks
    // comparable. The 3 has to match the number of texts.
    for (int c = 0; c < 3; ++c) grid->setColumnStretch(c, 1);
    return root;
}

// Sample menu entries, each showing a different optional part: a trailing shortcut, a second line,
// a check mark and the destructive look. The values 0 to 3 follow the order of the entries.
std::vector<PopoverItem> galleryItems() {
    return {
        {.value = 0,
         .icon = AppIcon::edit,
         .label = QStringLiteral("Rename"),
         .trailing = QStringLiteral("F2"),
         .key = QStringLiteral("rename")},
        {.value = 1,
         .icon = AppIcon::copy,
         .label = QStringLiteral("Copy address"),
         .subtitle = QStringLiteral("203.0.113.7:18251"),
         .key = QStringLiteral("copy")},
        {.value = 2,
         .icon = AppIcon::lock,
         .label = QStringLiteral("Keep on this device"),
         .checked = true,
         .key = QStringLiteral("keep")},
        {.value = 3,
         .icon = AppIcon::remove,
         .label = QStringLiteral("Delete"),
         .destructive = true,
         .key = QStringLiteral("delete")},
    };
}

// The state picks what opens over the page: actions gives the action sheet, choice the
// single-choice sheet, and any other text the popover menu. All three wait for the first show.
QWidget* menus(Brightness brightness, const QString& locale, const QString& state) {
    QWidget* root = kitPage(brightness, locale, false, QSize(760, 560));
    backdropContent(root);
    new OnFirstShow(root, [root, state] {
        if (state == QLatin1String("actions")) {
            std::vector<SheetAction> actions = {
                {.value = 0, .icon = AppIcon::edit, .label = QStringLiteral("Rename"), .key = QStringLiteral("rename")},
                {.value = 1,
                 .icon = AppIcon::copy,
                 .label = QStringLiteral("Copy address"),
                 .subtitle = QStringLiteral("Paste it into another device's settings"),
                 .key = QStringLiteral("copy")},
                {.value = 2,
                 .icon = AppIcon::remove,
                 .label = QStringLiteral("Delete"),
                 .destructive = true,
                 .key = QStringLiteral("delete")},
            };
            detach(showActionSheet(root, actions, QStringLiteral("Kitchen tablet")), QStringLiteral("gallery sheet"));
        } else if (state == QLatin1String("choice")) {
            // The selected text is matched against the first part of each option, so it has to be
            // an id such as dark and not the label Dark.
            ChoiceSheetSpec spec{
                .title = QStringLiteral("Theme"),
                .message = QStringLiteral("Follow the desktop, or keep one look whatever the desktop uses"),
                .selected = QStringLiteral("dark"),
                .options = {{QStringLiteral("system"), QStringLiteral("System")},
                            {QStringLiteral("light"), QStringLiteral("Light")},
                            {QStringLiteral("dark"), QStringLiteral("Dark")}}};
            detach(showChoiceSheet(root, spec), QStringLiteral("gallery choice"));
        } else {
            // The point is given in the root's coordinates and mapped to the screen, so the menu
            // opens at the same spot of the page wherever the window is. The mapping needs the
            // window's real position, which is known only once it is shown.
            detach(
                showPopoverMenuAt(root, galleryItems(), root->mapToGlobal(QPoint(120, 150)), QStringLiteral("Device")),
                QStringLiteral("gallery popover"));
            // Makes a row active from code, so the highlight is visible with no pointer or key
            // press. The panel is looked up right after the menu is requested; if it is not there
            // yet, the step is skipped.
            if (auto* panel = root->findChild<PopoverPanel*>(QStringLiteral("popover"))) panel->setActiveRow(1);
        }
    });
    return root;
}

// Shows the switch, option and text-field rows in two cards. The autostart and language rows react
// to changes, while the others have an empty callback or none. State matters only when it is open,
// which drops down the language list after the first show.
QWidget* settingRows(Brightness brightness, const QString& locale, const QString& state) {
    QWidget* root = kitPage(brightness, locale, false, QSize(760, 720));
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(24, 16, 24, 16);
    layout->setSpacing(0);
    layout->addWidget(new SectionLabel(QStringLiteral("GENERAL"), QMargins(4, 4, 4, 8), root));
    auto* card = new SurfaceCard({.padding = QMargins(0, 0, 0, 0), .key = QStringLiteral("general")}, root);
    card->setAccessibleName(QStringLiteral("General"));
    // Rows that keep their value as a screen would: a change re-renders the row from a new spec.
    auto* autostart = new SwitchRow({}, card);
    // Builds a spec for a given value, and that spec's callback needs the same builder again for
    // the next value, so the function sits behind a shared pointer it can refer to. It captures
    // itself weakly: a strong capture would be a cycle in which the function keeps itself alive
    // for ever.
    auto autostartSpec = std::make_shared<std::function<SwitchRowSpec(bool)>>();
    *autostartSpec = [autostart, weak = std::weak_ptr(autostartSpec)](bool value) {
        return SwitchRowSpec{.title = QStringLiteral("Start at login"),
                             .description = QStringLiteral("Opens in the background when you sign in to the computer"),
                             .value = value,
                             .onChanged =
                                 [autostart, weak](bool v) {
                                     // Switching the row off calls this with false, the builder
                                     // makes a spec with value false and a fresh callback, and the
                                     // row takes it. If the builder is already gone, the change is
                                     // ignored.
                                     if (auto spec = weak.lock()) autostart->setSpec((*spec)(v));
                                 },
                             .key = QStringLiteral("autostart")};
    };
    // The row was created with an empty spec because the builder needs the row's pointer; this
    // first call gives it its title, value and callback.
    autostart->setSpec((*autostartSpec)(true));
    // The connection's lambda holds the lasting strong reference to the builder. Without it the
    // builder would die when this function returns, each weak lock would fail, and the switch
    // would stop updating. The reference goes away with the row.
    QObject::connect(autostart, &QObject::destroyed, [autostartSpec] {});
    card->body()->addWidget(autostart);
    card->body()->addWidget(new SwitchRow({.title = QStringLiteral("Keep the model loaded"),
                                           .value = false,
                                           .onChanged = [](bool) {},
                                           .key = QStringLiteral("keep-loaded")},
                                          card));
    // Each option is an id followed by its label, and value holds the id. This row asks for the
    // inline form; the language row below does not, so both presentations can be compared.
    card->body()->addWidget(new OptionRow({.key = QStringLiteral("theme"),
                                           .title = QStringLiteral("Theme"),
                                           .value = QStringLiteral("system"),
                                           .options = {{QStringLiteral("system"), QStringLiteral("System")},
                                                       {QStringLiteral("light"), QStringLiteral("Light")},
                                                       {QStringLiteral("dark"), QStringLiteral("Dark")}},
                                           .onChanged = [](const QVariant&) {},
                                           .inlineChoice = true},
                                          card));
    // The same self-referring arrangement as the autostart row, with the option's id as the value.
    // Picking Japanese passes ja to the callback, which builds a spec with value ja and sets it on
    // the row.
    auto* language = new OptionRow({}, card);
    auto languageSpec = std::make_shared<std::function<OptionRowSpec(QVariant)>>();
    *languageSpec = [language, weak = std::weak_ptr(languageSpec)](QVariant value) {
        return OptionRowSpec{.key = QStringLiteral("language"),
                             .title = QStringLiteral("Language"),
                             .description = QStringLiteral("Of the window, the menus and the tray"),
                             .value = std::move(value),
                             .options = {{QStringLiteral("de"), QStringLiteral("Deutsch")},
                                         {QStringLiteral("en"), QStringLiteral("English")},
                                         {QStringLiteral("es"), QStringLiteral("Español")},
                                         {QStringLiteral("fr"), QStringLiteral("Français")},
                                         {QStringLiteral("ja"), QStringLiteral("日本語")},
                                         {QStringLiteral("ko"), QStringLiteral("한국어")}},
                             .onChanged = [language, weak](const QVariant& v) {
                                 if (auto spec = weak.lock()) language->setSpec((*spec)(v));
                             }};
    };
    language->setSpec((*languageSpec)(QStringLiteral("en")));
    // Keeps the language builder alive until its row is destroyed, for the same reason as with the
    // switch.
    QObject::connect(language, &QObject::destroyed, [languageSpec] {});
    card->body()->addWidget(language);
    // The case with a single option and no callback, where there is nothing else to choose.
    card->body()->addWidget(new OptionRow({.key = QStringLiteral("device"),
                                           .title = QStringLiteral("Graphics device"),
                                           .description = QStringLiteral("Chosen by the host while a model runs"),
                                           .value = QStringLiteral("auto"),
                                           .options = {{QStringLiteral("auto"), QStringLiteral("Automatic")}}},
                                          card));
    layout->addWidget(card);
    layout->addWidget(new SectionLabel(QStringLiteral("LOCAL API"), QMargins(4, 20, 4, 8), root));
    auto* fields = new SurfaceCard({.padding = QMargins(0, 0, 0, 0), .key = QStringLiteral("api")}, root);
    fields->setAccessibleName(QStringLiteral("Local API"));
    // The last number selects the look and also ends up in the object name: 0 is a plain field, 1
    // the one that gets the focus, and 2 the one that shows its error text.
    const std::tuple<const char*, const char*, const char*, int> faces[] = {
        {"Port", "11434", "", 0},
        {"Bind address", "127.0.0.1", "", 1},
        {"Key name", "laptop", "Use letters and digits only", 2}};
    for (const auto& [title, text, error, kind] : faces) {
        auto* field = new QLineEdit(QString::fromUtf8(text));
        field->setObjectName(QStringLiteral("field-%1").arg(kind));
        field->setAccessibleName(QString::fromLatin1(title));
        auto* face = new FieldFace(field, fields);
        fieldFaceDecoration(field, QString::fromLatin1(title));
        if (kind == 2) face->setError(QString::fromUtf8(error));
        // Only leaves a mark on the field. The focus itself is given in the first-show action,
        // which finds the field again by this property.
        if (kind == 1) field->setProperty("galleryFocus", true);
        fields->body()->addWidget(new SettingRow({.title = QString::fromLatin1(title), .trailing = face}, fields));
    }
    layout->addWidget(fields);
    layout->addStretch(1);
    new OnFirstShow(root, [root, state] {
        // The window is activated before the focus is set, because Qt gives keyboard focus only
        // within the active window; in an inactive one the request is merely remembered.
        root->activateWindow();
        for (QLineEdit* field : root->findChildren<QLineEdit*>()) {
            if (field->property("galleryFocus").toBool()) field->setFocus();
        }
        if (state == QLatin1String("open")) {
            // The row is looked up by its key, so the name here and the key in the language spec
            // must stay equal. A row may have no select face, hence the second check before
            // opening it.
            auto* row = root->findChild<OptionRow*>(QStringLiteral("language"));
            if (row && row->selectFace()) row->selectFace()->open();
        }
    });
    return root;
}

// A phone-sized page under the touch theme. The parts are built first and collected in children,
// because the page takes the whole list through its spec when it is constructed.
QWidget* touch(Brightness brightness, const QString& locale) {
    QWidget* root = kitPage(brightness, locale, true, QSize(420, 760));
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    std::vector<QWidget*> children;
    auto* tiles = new QWidget(root);
    auto* tileRow = new QHBoxLayout(tiles);
    tileRow->setContentsMargins(4, 4, 4, 12);
    tileRow->setSpacing(14);
    tileRow->addWidget(new SeaTile(AppIcon::lock, 44, true, tiles));
    tileRow->addWidget(new SeaTile(AppIcon::globe, 44, false, tiles));
    tileRow->addWidget(new SeaTile(AppIcon::computer, 30, false, tiles));
    // The stretch separates the tiles from the round button, which ends up at the right edge.
    tileRow->addStretch(1);
    tileRow->addWidget(new SeaRoundButton(
        AppIcon::refresh, [] {}, QStringLiteral("Refresh"), tiles, QStringLiteral("refresh")));
    children.push_back(tiles);
    auto* rows = new QWidget(root);  // under the touch theme from the start: rows pick their form when built
    auto* rowsLayout = new QVBoxLayout(rows);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->addWidget(new SwitchRow({.title = QStringLiteral("Remote access"),
                                         .description = QStringLiteral("Reach the host away from home"),
                                         .value = true,
                                         .onChanged = [](bool) {},
                                         .icon = AppIcon::globe,
                                         .key = QStringLiteral("remote")},
                                        rows));
    rowsLayout->addWidget(
        new SettingRow({.title = QStringLiteral("Host"),
                        .description = QStringLiteral("The computer this phone chats with when it is at home or away"),
                        .value = QStringLiteral("Desk"),
                        .icon = AppIcon::computer,
                        .key = QStringLiteral("host"),
                        .chevron = true},
                       rows));
    rowsLayout->addWidget(new OptionRow({.key = QStringLiteral("theme"),
                                         .title = QStringLiteral("Theme"),
                                         .value = QStringLiteral("dark"),
                                         .options = {{QStringLiteral("light"), QStringLiteral("Light")},
                                                     {QStringLiteral("dark"), QStringLiteral("Dark")}},
                                         .onChanged = [](const QVariant&) {},
                                         .icon = AppIcon::settings},
                                        rows));
    // This and the route below are created without a parent and join the page through the children
    // list. The rows differ: they were built under the root so that the touch theme was already in
    // reach.
    auto* glass = new SeaGlass(rows, QMargins(0, 4, 0, 4), nullptr);
    children.push_back(glass);
    children.push_back(
        new ConnectionRoute({.state = RouteState::connected,
                             .labels = {QStringLiteral("This phone"), QStringLiteral("Home"), QStringLiteral("Desk")},
                             .layers = 2,
                             .caption = QStringLiteral("Sealed end-to-end")},
                            nullptr));
    // Built last, once the list is complete; anything added to children after this line would not
    // be in the spec passed here.
    auto* page = new SeaSubPage({.title = QStringLiteral("Connection"), .children = children, .topPadding = 10}, root);
    layout->addWidget(page);
    return root;
}

// Shows each route state as a card and again in the small form, over a sea backdrop. Two rows of
// two cards come first, then a wide card across both columns, then the small routes in the left
// column.
QWidget* route(Brightness brightness, const QString& locale) {
    QWidget* root = kitPage(brightness, locale, true, QSize(800, 720));
    auto* backdrop = new SeaBackdrop(root);
    // The backdrop is outside the layout and gets the root's size as it is now, 800 by 720, so it
    // does not grow if the window is enlarged later.
    backdrop->setGeometry(root->rect());
    auto* grid = new QGridLayout(root);
    grid->setContentsMargins(20, 16, 20, 16);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(10);
    // The three texts run from this end of the route through the middle to the host. The second
    // set has a much longer last label, which shows how a card copes with one.
    const RouteLabels labels{QStringLiteral("This phone"), QStringLiteral("Home network"), QStringLiteral("Desk")};
    const RouteLabels outside{QStringLiteral("This phone"), QStringLiteral("Internet"),
                              QStringLiteral("Studio workstation upstairs")};
    grid->addWidget(new ConnectionRoute({.state = RouteState::connected,
                                         .labels = labels,
                                         .layers = 2,
                                         .title = QStringLiteral("At home"),
                                         .caption = QStringLiteral("Sealed end-to-end, 2 layers"),
                                         .key = QStringLiteral("route-connected")},
                                        root),
                    0, 0);
    grid->addWidget(
        new ConnectionRoute({.state = RouteState::connecting, .labels = labels, .title = QStringLiteral("Connecting…")},
                            root),
        0, 1);
    grid->addWidget(new ConnectionRoute({.state = RouteState::broken,
                                         .labels = labels,
                                         .title = QStringLiteral("The host does not answer"),
                                         .detail = QStringLiteral("Last seen 3 minutes ago")},
                                        root),
                    1, 0);
    // With no host in use the middle label is left empty, so this card also covers a missing text.
    grid->addWidget(new ConnectionRoute({.state = RouteState::localOnly,
                                         .labels = {QStringLiteral("This phone"), QString(), QStringLiteral("No host")},
                                         .title = QStringLiteral("Chatting on this phone")},
                                        root),
                    1, 1);
    // Spans one row and two columns. It is also the only card that is lit, uses the outside
    // network and has a tap callback, though an empty one.
    grid->addWidget(new ConnectionRoute({.state = RouteState::connected,
                                         .labels = outside,
                                         .network = RouteNetwork::outside,
                                         .layers = 3,
                                         .lit = true,
                                         .title = QStringLiteral("A new outside route"),
                                         .caption = QStringLiteral("Sealed end-to-end, 3 layers"),
                                         .onTap = [] {},
                                         .key = QStringLiteral("route-card")},
                                        root),
                    2, 0, 1, 2);
    // Row 3 is the first one free below the wide card in row 2; the row after it takes the spare
    // height.
    int row = 3;
    const std::tuple<RouteState, const char*, bool> minis[] = {{RouteState::connected, "38 ms · 2 layers", false},
                                                               {RouteState::connected, "120 ms · 3 layers", true},
                                                               {RouteState::connecting, "Connecting…", false},
                                                               {RouteState::broken, "Offline", false},
                                                               {RouteState::localOnly, "On this phone", false}};
    auto* mini = new QVBoxLayout();
    // The texts contain a middle dot and an ellipsis, which take several bytes in UTF-8; reading
    // them as Latin-1 would turn each byte into a character of its own.
    for (const auto& [state, text, lit] : minis)
        mini->addWidget(new MiniRoute(state, QString::fromUtf8(text), lit, root));
    grid->addLayout(mini, row, 0);
    grid->setRowStretch(row + 1, 1);
    // Moves the backdrop beneath the cards, so they are painted over it and receive the clicks.
    backdrop->lower();
    return root;
}

// The update dialog over a window, in one of its stages; the controller has no service, so
// nothing is fetched.
QWidget* updateDialog(Brightness brightness, const QString& locale, const QString& state) {
    QWidget* root = kitPage(brightness, locale, false, QSize(760, 600));
    backdropContent(root);
    // Shared because several holders follow one another: this function, then the first-show
    // action, then the dialog's connection. The two callbacks are inert, one returning an empty
    // string and the other false.
    auto controller = std::make_shared<UpdateController>(
        nullptr, [] { return QString(); }, [](const QUrl&) { return false; }, nullptr, UpdateQuit{});
    UpdateState shown;
    shown.autoCheck = true;
    UpdateCheck check;
    // The offered 0.3.0 is ahead of the running 0.2.38 because the second number decides, 3
    // against 2, although the third number is smaller.
    check.current = AppVersion({0, 2, 38}, 40);
    check.manifest.version = AppVersion({0, 3, 0}, 0);
    check.manifest.notesEn = QStringLiteral(
        "Faster model loading on machines with two graphics cards.\n"
        "Paired phones reconnect at once after the host wakes from sleep.\n"
        "The terminal beside the chat keeps its scroll-back when the pane is hidden.");
    check.manifest.page = QUrl(QStringLiteral("https://vorblen.app/en/download"));
    const UpdatePackage package{QStringLiteral("full"), QUrl(QStringLiteral("https://download.vorblen.app/p.zip")),
                                186'000'000, QString(64, QLatin1Char('a'))};
    // The same package is listed in the manifest and set as the check's chosen one, so the two
    // agree on size and address.
    check.manifest.packages = {package};
    check.package = package;
    shown.result = check;
    // Each branch sets the stage and only the fields that belong to it; the check result above is
    // shared by all. An unknown state ends in the last branch and shows the update as available.
    if (state == QLatin1String("downloading")) {
        shown.stage = UpdateStage::downloading;
        // 74.4 million of 186 million bytes, so the progress stands at 40 percent. The total is
        // taken from the package, so changing its size there changes the percentage too.
        shown.received = 74'400'000;
        shown.total = package.size;
    } else if (state == QLatin1String("ready")) {
        shown.stage = UpdateStage::ready;
    } else if (state == QLatin1String("failed")) {
        shown.stage = UpdateStage::failed;
        shown.problem = UpdateProblem::offline;
    } else {
        shown.stage = UpdateStage::available;
    }
    // The state is in place before the dialog exists, as the dialog is created only after the
    // first show; it therefore meets the chosen stage from the start.
    controller->setStateForTesting(shown);
    new OnFirstShow(root, [root, controller] {
        detach(showAppDialog(root,
                             [controller](DialogRoute& route) -> QWidget* {
                                 // The dialog receives a plain pointer and its parent is the
                                 // route's barrier, so something else has to own the controller
                                 // for as long as the dialog can use it.
                                 auto* dialog = new UpdateDialog(controller.get(), route.barrier());
                                 // The dialog only asks to be closed; dismissing the route is what
                                 // takes the whole overlay down.
                                 QObject::connect(dialog, &UpdateDialog::closeRequested, &route, &DialogRoute::dismiss);
                                 // The controller lives as long as its dialog.
                                 QObject::connect(dialog, &QObject::destroyed, [controller] {});
                                 return dialog;
                             }),
               QStringLiteral("gallery update dialog"));
    });
    return root;
}

}  // namespace

// The names buildKitFamily answers to. The two lists are kept in step by hand, so a new family
// needs an entry here and a branch there. Both setting-rows and settings are listed, though they
// lead to the same page.
QStringList kitFamilies() {
    return {QStringLiteral("dialogs"),   QStringLiteral("toast"),        QStringLiteral("caption-buttons"),
            QStringLiteral("furniture"), QStringLiteral("decor"),        QStringLiteral("balanced"),
            QStringLiteral("menus"),     QStringLiteral("setting-rows"), QStringLiteral("settings"),
            QStringLiteral("touch"),     QStringLiteral("route"),        QStringLiteral("update-dialog")};
}

// Names are compared exactly, case included, and an unknown one gives null. An empty state is
// replaced by a named default for dialogs, menus and update-dialog; the settings page receives it
// as it is, and the remaining families take no state at all. The caller owns the returned widget.
QWidget* buildKitFamily(const QString& family, Brightness brightness, const QString& locale, const QString& state) {
    if (family == QLatin1String("dialogs"))
        return dialogs(brightness, locale, state.isEmpty() ? QStringLiteral("confirm") : state);
    if (family == QLatin1String("toast")) return toast(brightness, locale);
    if (family == QLatin1String("caption-buttons")) return captionButtons(brightness, locale);
    if (family == QLatin1String("furniture")) return furniture(brightness, locale);
    if (family == QLatin1String("decor")) return decor(brightness, locale);
    if (family == QLatin1String("balanced")) return balanced(brightness, locale);
    if (family == QLatin1String("menus"))
        return menus(brightness, locale, state.isEmpty() ? QStringLiteral("popover") : state);
    // An empty state is passed on unchanged, because this builder treats anything other than open
    // as the closed form.
    if (family == QLatin1String("setting-rows") || family == QLatin1String("settings"))
        return settingRows(brightness, locale, state);
    if (family == QLatin1String("touch")) return touch(brightness, locale);
    if (family == QLatin1String("route")) return route(brightness, locale);
    if (family == QLatin1String("update-dialog"))
        return updateDialog(brightness, locale, state.isEmpty() ? QStringLiteral("available") : state);
    return nullptr;
}

}  // namespace vorblen::gallery
