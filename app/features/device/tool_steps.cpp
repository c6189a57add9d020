/*
 * Shows a run of tool steps as one header line that unfolds into a row for each step. A table maps
 * known tool names to text and icon, and the label and icon functions add the cases outside it.
 * ToolSteps holds the steps, the working flag and the open flag; setOpen() and setSteps() change
 * them and then call renderHeader() before renderRows(), an order that matters because the rows
 * take their accessible name from the header's text. Rows are not updated but built anew, each
 * painting from its own copy of a step.
 */
#include "app/features/device/tool_steps.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/l10n/app_localizations.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/spinner.h"

namespace vorblen {

namespace {

// The label is a pointer to a member function, so the table holds no translated text and the
// language is chosen at the call.
struct ToolEntry {
    const char* name;
    QString (AppLocalizations::*label)() const;
    AppIcon icon;
};

// A tool that is not listed still gets a row: toolLabel() falls back to its raw name and
// toolIcon() to the build icon.
const ToolEntry kTools[] = {
    {"list_files", &AppLocalizations::toolListFiles, AppIcon::folder},
    {"read_file", &AppLocalizations::toolReadFile, AppIcon::document},
    {"search_files", &AppLocalizations::toolSearchFiles, AppIcon::searchList},
    {"load_skill", &AppLocalizations::toolLoadSkill, AppIcon::book},
    {"read_skill_file", &AppLocalizations::toolReadSkillFile, AppIcon::book},
    {"web_search", &AppLocalizations::toolWebSearch, AppIcon::globeSearch},
    {"fetch_url", &AppLocalizations::toolFetchUrl, AppIcon::globe},
    {"run_command", &AppLocalizations::toolRunCommand, AppIcon::terminal},
    {"read_browser_page", &AppLocalizations::toolReadBrowserPage, AppIcon::globe},
};

// The match is exact, including case. The result points into the static table and stays valid;
// null means an unknown tool.
const ToolEntry* toolEntry(const QString& tool) {
    for (const ToolEntry& entry : kTools) {
        if (tool == QLatin1String(entry.name)) return &entry;
    }
    return nullptr;
}

// One step's row: icon, label, the detail elided to one line, and the failure mark.
class StepRow : public QWidget {
public:
    // Puts the texts and fonts together once, so painting only has to elide. The step is copied,
    // which makes the row independent of the vector that setSteps() replaces.
    StepRow(const ToolStep& step, QWidget* parent) : QWidget(parent), m_step(step) {
        const AppLocalizations& l10n = L10nContext::l10n(parent);
        m_label = stepLabel(l10n, step) + QLatin1Char(' ');
        m_failed = step.ok ? QString() : QStringLiteral(" · ") + l10n.toolFailed();
        QString name = m_label + step.detail + m_failed;
        // Accessible name and tooltip are capped, at 300 and 2000 characters, because the detail
        // has no bound of its own here.
        setAccessibleName(name.left(300));
        setToolTip(step.detail.left(2000));
        const AppTheme& theme = appThemeOf(parent);
        m_labelFont = theme.fontFor(theme.text.labelMedium);
        m_detailFont = theme.fontFor(theme.text.bodySmall);
        // The taller of the two fonts plus 8 pixels; with the fixed vertical policy and sizeHint()
        // below this is the row's height.
        setMinimumHeight(qMax(QFontMetrics(m_labelFont).height(), QFontMetrics(m_detailFont).height()) + 8);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return {200, minimumHeight()}; }

protected:
    // Paints from left to right, x being the next free position. The width of the failure mark is
    // set aside first, so a long label or detail is elided instead of pushing it out. In a row 300
    // wide with an 80 wide label and a 50 wide mark, the detail gets 300 - 21 - 80 - 50 = 149
    // pixels.
    void paintEvent(QPaintEvent*) override {
        const AppTheme& theme = appThemeOf(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor muted = theme.colors.muted;
        const QColor error = theme.scheme.error;
        const int mid = height() / 2;
        const bool failed = !m_step.ok;
        paintAppIcon(painter, stepIcon(m_step), QRectF(0, mid - 7.5, 15, 15), failed ? error : muted);
        qreal x = 15 + 6;
        painter.setFont(m_labelFont);
        painter.setPen(muted);
        const QFontMetricsF labelMetrics(m_labelFont);
        const QFontMetricsF detailMetrics(m_detailFont);
        const qreal failedWidth = failed ? labelMetrics.horizontalAdvance(m_failed) : 0;
        const QString label = labelMetrics.elidedText(m_label, Qt::ElideRight, width() - x - failedWidth);
        painter.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::TextSingleLine, label);
        // Advances by the text as drawn, after eliding, so the detail follows it without a gap.
        x += labelMetrics.horizontalAdvance(label);
        painter.setFont(m_detailFont);
        painter.setPen(theme.scheme.onSurface);
        // The detail is one line: a newline in a command would otherwise push the mark away.
        QString detail = m_step.detail;
        detail.replace(QLatin1Char('\n'), QLatin1Char(' '));
        // In a narrow row the rest can fall below zero, hence the lower bound of 0.
        detail = detailMetrics.elidedText(detail, Qt::ElideRight, qMax<qreal>(0, width() - x - failedWidth));
        painter.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::TextSingleLine, detail);
        x += detailMetrics.horizontalAdvance(detail);
        if (failed) {
            painter.setFont(m_labelFont);
            painter.setPen(error);
            painter.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::TextSingleLine, m_failed);
        }
    }

private:
    ToolStep m_step;
    QString m_label;
    QString m_failed;
    QFont m_labelFont;
    QFont m_detailFont;
};

// The rule left of the open rows.
class StepRows : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // Two pixels wide at x = 6 and inset by 2 at both ends: 40 high, it runs from 2 to 38. The
        // rows start at 18, clear of it.
        painter.fillRect(QRectF(6, 2, 2, height() - 4), appThemeOf(this).colors.line);
    }
};

}  // namespace

QString toolLabel(const AppLocalizations& l10n, const QString& tool) {
    // `->` binds before `.*`: the entry's member pointer is fetched first and then called on l10n.
    if (const ToolEntry* entry = toolEntry(tool)) return (l10n.*entry->label)();
    return tool;
}

// The order counts. For mcp_connect the step's label is only a part of the sentence, and for
// compact it is ignored, so both come before the general rule that a step's own label wins over
// the table.
QString stepLabel(const AppLocalizations& l10n, const ToolStep& step) {
    if (step.tool == QLatin1String("mcp_connect")) return l10n.mcpConnectStep(step.label.value_or(QString()));
    if (step.tool == QLatin1String("compact")) return l10n.compactStep();
    if (step.label) return *step.label;
    return toolLabel(l10n, step.tool);
}

AppIcon toolIcon(const QString& tool) {
    if (const ToolEntry* entry = toolEntry(tool)) return entry->icon;
    // These two names have no entry in the table; their texts come from stepLabel().
    if (tool == QLatin1String("compact")) return AppIcon::compress;
    if (tool == QLatin1String("mcp_connect")) return AppIcon::plug;
    return AppIcon::build;
}

// A failure outranks the rest. A web_search step without a label gets globeSearch, with a label of
// its own it gets the extension icon; mcp_connect keeps its plug although it may carry a label.
AppIcon stepIcon(const ToolStep& step) {
    if (!step.ok) return AppIcon::error;
    if (!step.label || step.tool == QLatin1String("mcp_connect")) return toolIcon(step.tool);
    return AppIcon::extension;
}

// Builds the header widgets once; what they show is set by the two render calls at the end, which
// need these widgets to exist.
ToolSteps::ToolSteps(std::vector<ToolStep> steps, bool working, bool startOpen, QWidget* parent)
    : QWidget(parent), m_steps(std::move(steps)), m_working(working), m_open(startOpen) {
    setObjectName(QStringLiteral("tool-steps-view"));
    const AppTheme& theme = appThemeOf(parent);
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(4);
    auto* headerRow = new QHBoxLayout;
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(0);
    m_spinner = new Spinner(this, 14, 1.6);
    m_spinner->setObjectName(QStringLiteral("tool-steps-spinner"));
    headerRow->addWidget(m_spinner);
    m_toolIcon = new QLabel(this);
    m_toolIcon->setFixedSize(16, 16);
    headerRow->addWidget(m_toolIcon);
    headerRow->addSpacing(4);
    m_header = new QToolButton(this);
    m_header->setObjectName(QStringLiteral("tool-steps"));
    setButtonKind(m_header, ButtonKind::text);
    m_header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_header->setLayoutDirection(Qt::RightToLeft);  // the chevron after the text
    m_header->setCheckable(true);                   // announces the open state
    m_header->setAutoRaise(true);
    m_header->setIconSize(QSize(18, 18));
    m_header->setMinimumHeight(30);
    m_header->setCursor(Qt::PointingHandCursor);
    m_header->setFont(theme.fontFor(theme.text.labelLarge));
    QPalette palette = m_header->palette();
    palette.setColor(QPalette::ButtonText, theme.colors.muted);
    m_header->setPalette(palette);
    headerRow->addWidget(m_header);
    headerRow->addStretch(1);
    m_column->addLayout(headerRow);
    // A click also flips the button's own checked state, and renderHeader() then sets it from
    // m_open, which decides. setChecked() does not emit clicked, so this does not loop.
    connect(m_header, &QToolButton::clicked, this, [this] { setOpen(!m_open); });
    renderHeader();
    renderRows();
}

void ToolSteps::setOpen(bool open) {
    m_open = open;
    renderHeader();
    renderRows();
}

void ToolSteps::setSteps(std::vector<ToolStep> steps, bool working) {
    // Unchanged input leaves the rows standing; otherwise a repeated update would rebuild them
    // all.
    if (steps == m_steps && working == m_working) return;
    m_steps = std::move(steps);
    m_working = working;
    renderHeader();
    renderRows();
}

void ToolSteps::renderHeader() {
    const AppTheme& theme = appThemeOf(this);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    m_spinner->setVisible(m_working);
    const QString text = m_working ? l10n.toolWorking() : l10n.toolSteps(static_cast<qint64>(m_steps.size()));
    m_header->setText(text);
    m_header->setAccessibleName(text);
    setAccessibleName(text);
    m_spinner->setAccessibleName(l10n.toolWorking());
    m_header->setChecked(m_open);
    // Icon and spinner take turns in front of the header: exactly one is meant to show, depending
    // on m_working.
    m_toolIcon->setVisible(!m_working);
    m_toolIcon->setPixmap(appIcon(AppIcon::build, theme.colors.muted, 16, devicePixelRatioF()));
    m_header->setIcon(QIcon(
        appIcon(m_open ? AppIcon::chevronUp : AppIcon::chevronDown, theme.colors.muted, 18, devicePixelRatioF())));
}

void ToolSteps::renderRows() {
    if (m_rows) {
        // deleteLater() waits for the event loop, so the old rows are hidden first; otherwise they
        // would stay visible beside the new ones until then.
        m_rows->hide();
        m_rows->deleteLater();
        m_rows = nullptr;
    }
    // Open but without steps there is only the header, and no rule is drawn beside nothing.
    if (!m_open || m_steps.empty()) return;
    m_rows = new StepRows(this);
    m_rows->setObjectName(QStringLiteral("tool-steps-rows"));
    m_rows->setAccessibleName(m_header->text());
    auto* rows = new QVBoxLayout(m_rows);
    rows->setContentsMargins(18, 0, 0, 0);
    rows->setSpacing(2);
    int index = 0;
    for (const ToolStep& step : m_steps) {
        auto* row = new StepRow(step, m_rows);
        // Named by position from tool-step-0, so a name belongs to a place in the list and not to
        // a certain step.
        row->setObjectName(QStringLiteral("tool-step-%1").arg(index++));
        rows->addWidget(row);
    }
    m_column->addWidget(m_rows);
}

}  // namespace vorblen
