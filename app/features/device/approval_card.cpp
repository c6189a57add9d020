/*
 * Builds the card on which the user allows or denies a tool call, either a terminal command or a
 * call through MCP. The constructor lays it out once from a ToolApproval: the heading, the detail
 * and the risk when there are any, then a note and three buttons that hand their choice to one
 * shared callback. The detail goes through visibleControls() first, so that characters which hide
 * or reorder text can't change how a command reads. The card keeps no answer itself.
 */
#include "app/features/device/approval_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/l10n/app_localizations.h"
#include "app/ui/app_icons.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/flow_layout.h"
#include "app/ui/surface_card.h"

namespace vorblen {

namespace {

// The 30 x 30 tile of the heading.
class ApprovalTile : public QWidget {
public:
    ApprovalTile(AppIcon icon, QWidget* parent) : QWidget(parent), m_icon(icon) { setFixedSize(30, 30); }

protected:
    void paintEvent(QPaintEvent*) override {
        const AppTheme& theme = appThemeOf(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(theme.colors.selected);
        painter.drawRoundedRect(QRectF(rect()), 9, 9);
        // The 17 wide icon is centred in the 30 wide tile: (30 - 17) / 2 = 6.5 on each side.
        paintAppIcon(painter, m_icon, QRectF(6.5, 6.5, 17, 17), theme.scheme.onSurface);
    }

private:
    AppIcon m_icon;
};

QLabel* mutedLabel(const QString& text, const TextStyle& style, QWidget* parent) {
    const AppTheme& theme = appThemeOf(parent);
    auto* label = new QLabel(text, parent);
    // The text can come from a tool's source. Left to detect the format itself, the label would
    // render tags in it as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(theme.fontFor(style));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, theme.colors.muted);
    label->setPalette(palette);
    return label;
}

// Tells the characters that draw nothing themselves but can alter how a line reads: the ASCII
// controls, delete, the left-to-right and right-to-left marks, and the ranges of directional
// embeddings, overrides and isolates. Tab and line feed are let through because they lay out
// ordinary commands; a carriage return is not.
bool isHiddenControl(char32_t c) {
    if (c == U'\t' || c == U'\n') return false;
    return c < 0x20 || c == 0x7f || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

// There is no default case, so a compiler that checks switches over enums can point out a risk
// added without its text.
QString toolRiskText(const AppLocalizations& l10n, ToolRisk risk) {
    switch (risk) {
        case ToolRisk::delete_:
            return l10n.riskDelete();
        case ToolRisk::disk:
            return l10n.riskDisk();
        case ToolRisk::system:
            return l10n.riskSystem();
        case ToolRisk::process:
            return l10n.riskProcess();
        case ToolRisk::install:
            return l10n.riskInstall();
        case ToolRisk::download:
            return l10n.riskDownload();
        case ToolRisk::obfuscated:
            return l10n.riskObfuscated();
        case ToolRisk::elevate:
            return l10n.riskElevate();
        case ToolRisk::service:
            return l10n.riskService();
        case ToolRisk::git:
            return l10n.riskGit();
        case ToolRisk::systemWrite:
            return l10n.riskSystemWriteP();
        case ToolRisk::unclear:
            return l10n.riskUnclear();
        case ToolRisk::overwrite:
            return l10n.riskOverwrite();
        case ToolRisk::upload:
            return l10n.riskUpload();
        case ToolRisk::mcpChanges:
            return l10n.riskMcpChanges();
        case ToolRisk::mcpOpenWorld:
            return l10n.riskMcpOpenWorld();
    }
    // Reached only by a value outside the cases above; the caller then gets a null string and
    // shows an empty line.
    return {};
}

QString visibleControls(const QString& text) {
    QString shown;
    shown.reserve(text.size());
    // Goes by whole code points, not UTF-16 units, so a character outside the basic plane isn't
    // cut into its two surrogates.
    for (char32_t c : text.toUcs4()) {
        if (isHiddenControl(c)) {
            // At least four hexadecimal digits, padded with zeros: an escape character becomes
            // <U+001B>, a right-to-left override <U+202E>. The upper case changes only the digits,
            // as the rest of the pattern has no small letters.
            shown += QStringLiteral("<U+%1>").arg(static_cast<uint>(c), 4, 16, QLatin1Char('0')).toUpper();
        } else {
            shown += QString::fromUcs4(&c, 1);
        }
    }
    return shown;
}

ApprovalCard::ApprovalCard(const ToolApproval& approval, QString shellTitle,
                           std::function<void(ApprovalChoice)> onAnswer, QWidget* parent)
    : QWidget(parent), m_approval(approval) {
    setObjectName(QStringLiteral("approval-card"));
    // Theme and texts are read once from the parent, so the card keeps the colours and the
    // language it was built with.
    const AppTheme& theme = appThemeOf(parent);
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    // Decides the icon, the title, the subtitle, the note and the wording of the button that
    // allows always.
    const bool command = approval.isCommand;
    // Full width up to 620, then at the start edge.
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new SurfaceCard({.padding = QMargins(16, 14, 16, 14), .key = QStringLiteral("tool-approval")}, this);
    card->setMaximumWidth(620);
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    outer->addWidget(card, 1);
    // Takes what the card can't use. In a width of 800 the card gets 620 and 180 stay empty at the
    // end; in a width of 500 the card gets all of it.
    outer->addStretch(0);
    QVBoxLayout* body = card->body();
    body->setSpacing(0);

    auto* heading = new QHBoxLayout;
    heading->setContentsMargins(0, 0, 0, 0);
    heading->setSpacing(12);
    heading->addWidget(new ApprovalTile(command ? AppIcon::terminal : AppIcon::extension, card), 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setContentsMargins(0, 0, 0, 0);
    titles->setSpacing(2);
    const QString titleText = command ? l10n.terminalApproveTitle() : l10n.mcpApproveTitle(approval.title);
    auto* title = new QLabel(titleText, card);
    title->setObjectName(QStringLiteral("approval-title"));
    // For an MCP call the title contains the tool's own title, which has to appear as written and
    // not as markup.
    title->setTextFormat(Qt::PlainText);
    title->setWordWrap(true);
    title->setFont(theme.fontFor(theme.text.titleSmall.withWeight(700)));
    titles->addWidget(title);
    QString subtitleText;
    if (command) {
        subtitleText = l10n.terminalTitle() + QStringLiteral(" · ") + shellTitle;
    } else if (approval.readOnly) {
        subtitleText = approval.source + QStringLiteral(" · ") + l10n.mcpReadOnly();
    } else {
        subtitleText = approval.source;
    }
    auto* subtitle = mutedLabel(subtitleText, theme.text.bodySmall, card);
    subtitle->setObjectName(QStringLiteral("approval-subtitle"));
    titles->addWidget(subtitle);
    heading->addLayout(titles, 1);
    body->addLayout(heading);
    card->setAccessibleName(titleText);
    setAccessibleName(titleText);

    // Without a detail the box and the space above it are both left out.
    if (!approval.detail.isEmpty()) {
        body->addSpacing(10);
        auto* detail = new QPlainTextEdit(card);
        detail->setObjectName(QStringLiteral("approval-detail"));
        detail->setAccessibleName(l10n.terminalTitle());
        detail->setReadOnly(true);
        // The text can be selected and copied with mouse or keyboard but not changed, so the user
        // answers for exactly what was asked.
        detail->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        // The characters made visible here are only for display; the approval's own detail isn't
        // altered.
        detail->setPlainText(visibleControls(approval.detail));
        detail->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        detail->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        QFont mono(theme.monospaceFamily);
        mono.setPixelSize(qRound(theme.text.bodySmall.size));
        detail->setFont(mono);
        QColor faint = theme.scheme.surfaceContainerHighest;
        faint.setAlphaF(0.5);
        // The HexArgb form keeps the half transparency set above, which the plain colour name
        // would lose. Border and padding in this sheet are also counted in the height below.
        detail->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; border: 1px solid %2; "
                                             "border-radius: 10px; padding: 6px 8px; color: %3; }")
                                  .arg(faint.name(QColor::HexArgb), theme.colors.line.name(QColor::HexArgb),
                                       theme.scheme.onSurface.name()));
        // Line height 1.45 by the font's own, plus the frame: short commands take only their lines.
        const int lineHeight = qRound(QFontMetricsF(mono).height() * 1.45);
        // Counts line breaks only, so a long line that wraps still counts as one, and the scroll
        // bar reaches the rest.
        const int lines = static_cast<int>(approval.detail.count(QLatin1Char('\n'))) + 1;
        // Adds 2 for the border and 12 for the padding, both above and below, and 8 to spare. With
        // a line height of 20, two lines give 40 + 22 = 62, and eight lines would give 182 and are
        // held at 180. A change to the style sheet above has to be followed here.
        detail->setFixedHeight(qMin(180, lines * lineHeight + 2 + 12 + 8));
        body->addWidget(detail);
    }

    if (approval.risk) {
        body->addSpacing(10);
        auto* risk = new QWidget(card);
        risk->setObjectName(QStringLiteral("approval-risk"));
        auto* row = new QHBoxLayout(risk);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        auto* icon = new QLabel(risk);
        icon->setPixmap(appIcon(AppIcon::warning, theme.colors.warning, 16, devicePixelRatioF()));
        icon->setFixedSize(16, 16);
        row->addWidget(icon, 0, Qt::AlignTop);
        const QString riskText = toolRiskText(l10n, *approval.risk);
        auto* text = new QLabel(riskText, risk);
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        text->setFont(theme.fontFor(theme.text.bodySmall.withWeight(600)));
        QPalette palette = text->palette();
        palette.setColor(QPalette::WindowText, theme.colors.warning);
        text->setPalette(palette);
        row->addWidget(text, 1);
        // The icon has no text of its own, so the row as a whole carries the warning as its
        // accessible name.
        risk->setAccessibleName(riskText);
        body->addWidget(risk);
    }

    body->addSpacing(10);
    auto* note = mutedLabel(command ? l10n.terminalApproveBody() : l10n.mcpApproveBody(), theme.text.bodySmall, card);
    note->setObjectName(QStringLiteral("approval-body"));
    body->addWidget(note);

    body->addSpacing(10);
    auto* buttons = new QWidget(card);
    buttons->setObjectName(QStringLiteral("approval-buttons"));
    buttons->setAccessibleName(titleText);
    // The buttons move onto further lines when the card is too narrow for their labels, which
    // differ in length between languages.
    auto* flow = new FlowLayout(buttons, {.gap = 8, .lineGap = 6, .edge = Qt::AlignRight});
    // The three click handlers share this one function, so whatever the callback has captured
    // exists once and lives as long as the buttons' connections.
    auto answer = std::make_shared<std::function<void(ApprovalChoice)>>(std::move(onAnswer));
    // The helper may capture by reference since it runs only inside the constructor. The click
    // handler outlives it and therefore copies the shared pointer and the choice.
    auto add = [&](const QString& key, ButtonKind kind, const QString& label, ApprovalChoice choice) {
        auto* button = new QPushButton(label, buttons);
        button->setObjectName(key);
        button->setAccessibleName(label);
        setButtonKind(button, kind);
        connect(button, &QPushButton::clicked, this, [answer, choice] {
            // A card made without a callback ignores the click, since calling an empty function
            // would throw.
            if (*answer) (*answer)(choice);
        });
        flow->addWidget(button);
    };
    // The order of these calls is the order of the buttons. Only allowing once is filled, which
    // makes the narrowest permission the most prominent one.
    add(QStringLiteral("approve-deny"), ButtonKind::text, l10n.mcpDeny(), ApprovalChoice::deny);
    add(QStringLiteral("approve-always"), ButtonKind::outlined,
        command ? l10n.terminalAllowAlways() : l10n.mcpAllowAlways(), ApprovalChoice::always);
    add(QStringLiteral("approve-once"), ButtonKind::filled, l10n.mcpAllowOnce(), ApprovalChoice::once);
    body->addWidget(buttons);
}

}  // namespace vorblen
