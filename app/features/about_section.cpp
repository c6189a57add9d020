/*
 * Builds the about block of the settings screens and the licence page it opens. The section draws
 * itself at once without a version, starts the lookup, and rebuilds its whole body when a
 * different text arrives or the language changes. Taps lead to three paths: the licence button
 * pushes a page on the enclosing navigator, the contact row tries a mail link, and the copy button
 * uses the clipboard, which is also the fallback of the mail link. Code that resumes or is called
 * back later holds the widgets through QPointer, since they may be gone by then.
 */
#include "app/features/about_section.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <qcoro/qcorotask.h>

#include "app/core/async/detach.h"
#include "app/core/build_version.h"
#include "app/core/native_licenses.h"
#include "app/l10n/app_localizations.h"
#include "app/l10n/toolkit_texts.h"
#include "app/ui/app_icons.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/brand_mark.h"
#include "app/ui/kit_paint.h"
#include "app/ui/navigator.h"
#include "app/ui/page_heading.h"
#include "app/ui/section_label.h"
#include "app/ui/setting_rows.h"
#include "app/ui/surface_card.h"
#include "app/ui/toast.h"
#include "app/update/update_controller.h"

namespace vorblen {

namespace {

// The product row: mark, name and version, and the licence button at the end, which never takes
// more than half the row.
class ProductRow : public QWidget {
public:
    // Texts and colours are read once from the parent, so a change of language needs a new row;
    // AboutSection::build() makes one.
    ProductRow(const QString& version, std::function<void()> openLicenses, QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("about-product"));
        const AppTheme& theme = appThemeOf(parent);
        const AppLocalizations& l10n = L10nContext::l10n(parent);
        // Gives screen readers title and version as one phrase, and no dangling comma while the
        // version is unknown.
        setAccessibleName(version.isEmpty() ? l10n.appTitle()
                                            : l10n.appTitle() + QStringLiteral(", ") + l10n.versionLabel(version));
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(16, 12, 12, 12);
        layout->setSpacing(14);
        layout->addWidget(new BrandMark(32, this), 0, Qt::AlignVCenter);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* title = new QLabel(l10n.appTitle(), this);
        title->setObjectName(QStringLiteral("about-title"));
        applyTextStyle(title, theme, theme.text.bodyLarge.withWeight(600), theme.onSurface);
        texts->addWidget(title);
        if (!version.isEmpty()) {
            auto* subtitle = new QLabel(l10n.versionLabel(version), this);
            subtitle->setObjectName(QStringLiteral("about-version"));
            applyTextStyle(subtitle, theme, theme.text.bodySmall, theme.onSurfaceVariant);
            texts->addWidget(subtitle);
        }
        // The stretch of 1 gives the texts the spare width and keeps the button at the end.
        layout->addLayout(texts, 1);
        m_button = new QPushButton(l10n.openSourceLicenses(), this);
        m_button->setObjectName(QStringLiteral("open-source-licenses"));
        m_button->setAccessibleName(l10n.openSourceLicenses());
        setButtonKind(m_button, ButtonKind::text);
        connect(m_button, &QPushButton::clicked, this, std::move(openLicenses));
        layout->addWidget(m_button, 0, Qt::AlignRight | Qt::AlignVCenter);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        // Recomputed on each resize: a row 401 wide allows the button 200. The lower bound of 1
        // covers a row of width 0 or 1.
        m_button->setMaximumWidth(std::max(1, event->size().width() / 2));
    }

private:
    QPushButton* m_button;
};

}  // namespace

// The default lookup: a coroutine only to fit VersionLookup, as it has nothing to wait for.
QCoro::Task<QString> buildVersionText() {
    co_return QStringLiteral(VORBLEN_VERSION_TEXT);
}

void copyEmail(AppScope& scope, QWidget* context) {
    QGuiApplication::clipboard()->setText(scope.read(makerInfoProvider).contactAddress);
    // The address is copied in any case; a null or hidden context only loses the toast.
    if (context && context->isVisible()) showToast(context, L10nContext::l10n(context).copied());
}

void writeEmail(AppScope& scope, QWidget* context) {
    // The opener may run for a while or let events through, so the context is tracked in case it
    // is destroyed meanwhile.
    QPointer<QWidget> guard = context;
    bool opened = false;
    try {
        QUrl link;
        link.setScheme(QStringLiteral("mailto"));
        link.setPath(scope.read(makerInfoProvider).contactAddress);
        // An invalid link skips the opener and counts as not opened, which leads to the copy
        // below.
        opened = link.isValid() && scope.read(openUrlProvider)(link);
    } catch (const std::exception&) {
        opened = false;
    }
    // With the context gone or null from the start, nothing is copied either.
    if (!opened && guard) copyEmail(scope, guard);
}

AboutSection::AboutSection(AppScope& scope, QWidget* parent) : QWidget(parent), m_scope(scope) {
    setObjectName(QStringLiteral("about-section"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The layout must exist before this call, because build() adds the body to it. Building before
    // the lookup lets the section show while the version is pending.
    build();
    detach(lookUpVersion(), QStringLiteral("version lookup"));
}

QCoro::Task<> AboutSection::lookUpVersion() {
    // The section can be destroyed while the coroutine is suspended, so after the co_await members
    // are reached only through self.
    QPointer<AboutSection> self = this;
    // A copy kept in the coroutine's frame, so the function object outlives the task it started.
    const VersionLookup lookup = m_scope.read(versionLookupProvider);
    QString version;
    try {
        version = co_await lookup();
    } catch (const std::exception&) {
        co_return;  // no version: the row keeps its title alone
    }
    // The null test must come first, as the comparison reads through self. An unchanged text, such
    // as an empty one on first lookup, saves a rebuild.
    if (!self || version == self->m_version) co_return;
    self->m_version = version;
    self->build();
}

void AboutSection::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Labels hold finished texts, so a new language means building them again.
    if (event->type() == QEvent::LanguageChange) build();
}

void AboutSection::build() {
    // Without a locale from the scope there are no texts to show; any earlier body stays, and a
    // later language change or version answer tries again.
    if (!scopeLocaleOf(this)) return;
    if (m_body) {
        // Hidden at once so that old and new body don't show together; deletion waits for the
        // event loop, in case a handler of an old child is still running.
        m_body->hide();
        m_body->deleteLater();
    }
    const AppLocalizations& l10n = L10nContext::l10n(this);
    setAccessibleName(l10n.aboutSection());
    m_body = new QWidget(this);
    auto* column = new QVBoxLayout(m_body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(new SectionLabel(l10n.aboutSection(), QMargins(4, 8, 4, 2), m_body));
    // Capturing this is enough here: the row sits below m_body, a child of this section, and goes
    // with it.
    column->addWidget(cardAround(m_body, QStringLiteral("about-product-card"),
                                 new ProductRow(
                                     m_version, [this] { openLicenses(); }, m_body)));

    const AppTheme& theme = appThemeOf(this);
    auto* copy = new QPushButton(m_body);
    copy->setObjectName(QStringLiteral("contact-copy"));
    copy->setToolTip(l10n.copyButton());
    copy->setAccessibleName(l10n.copyButton());
    setButtonKind(copy, ButtonKind::icon);
    copy->setIcon(QIcon(appIcon(AppIcon::copy, theme.onSurfaceVariant, 18, devicePixelRatioF())));
    QPointer<AboutSection> self = this;
    connect(copy, &QPushButton::clicked, this, [self] {
        if (self) copyEmail(self->m_scope, self);
    });
    // Two actions share the row: a tap on it writes an e-mail, while the trailing button copies
    // the address directly.
    auto* contact = new SettingRow({.title = l10n.contactUs(),
                                    .description = m_scope.read(makerInfoProvider).contactAddress,
                                    .trailing = copy,
                                    .onTap =
                                        [self] {
                                            if (self) writeEmail(self->m_scope, self);
                                        },
                                    .icon = AppIcon::chat,
                                    .key = QStringLiteral("contact")},
                                   m_body);
    column->addWidget(cardAround(m_body, QStringLiteral("contact-card"), contact));
    layout()->addWidget(m_body);
}

// Climbs to the nearest ancestor named "navigator" and makes it the parent of the new page;
// without one the button does nothing. The page gets the version known at this moment and is not
// updated if the lookup answers later.
void AboutSection::openLicenses() {
    for (QWidget* up = parentWidget(); up; up = up->parentWidget()) {
        if (up->objectName() == QLatin1String("navigator")) {
            NavigatorKey{up}.push(new LicensePage(m_version, up));
            return;
        }
    }
}

LicensePage::LicensePage(const QString& version, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("license-page"));
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    const AppTheme& theme = appThemeOf(parent);
    setAccessibleName(l10n.openSourceLicenses());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 24, 24);
    layout->setSpacing(6);
    auto* bar = new QHBoxLayout;
    bar->setSpacing(8);
    auto* back = new QToolButton(this);
    back->setObjectName(QStringLiteral("license-back"));
    back->setAccessibleName(l10n.toolkitText(ToolkitLabel::back));
    back->setToolTip(back->accessibleName());
    back->setIcon(QIcon(appIcon(AppIcon::arrowBack, theme.onSurface, 20, devicePixelRatioF())));
    setButtonKind(back, ButtonKind::icon);
    connect(back, &QToolButton::clicked, this, [this] {
        // The parent is looked up at the click, not at construction, because a stacked widget
        // becomes the parent of the pages added to it. Under any other parent the button does
        // nothing.
        if (auto* stack = qobject_cast<QStackedWidget*>(parentWidget())) NavigatorKey{stack}.pop();
    });
    bar->addWidget(back);
    auto* headings = new QVBoxLayout;
    headings->setSpacing(2);
    headings->addWidget(new PageHeading(l10n.appTitle(), this));
    if (!version.isEmpty()) {
        auto* shown = new QLabel(version, this);
        shown->setObjectName(QStringLiteral("license-version"));
        applyTextStyle(shown, theme, theme.text.bodyMedium, theme.onSurfaceVariant);
        headings->addWidget(shown);
    }
    bar->addLayout(headings, 1);
    layout->addLayout(bar);
    layout->addSpacing(8);
    // A package may come with several texts (one per collector that names it).
    QList<LicenseEntry> entries;
    try {
        entries = LicenseRegistry::collect();
    } catch (const std::exception&) {
        // The page still opens after a failure, with an empty list and a working back button.
        entries.clear();
    }
    QStringList packages;
    QHash<QString, QStringList> texts;
    for (const LicenseEntry& entry : entries) {
        for (const QString& package : entry.packages) {
            // Tested before texts[package] below, which inserts the key. If one entry names a and
            // b and a second names a, the list gets a and b once each, while a holds two texts in
            // collection order.
            if (!texts.contains(package)) packages.push_back(package);
            texts[package].push_back(entry.text);
        }
    }
    // Sorting doesn't disturb the texts, since they are found by name and not by row.
    packages.sort(Qt::CaseInsensitive);
    auto* body = new QHBoxLayout;
    body->setSpacing(16);
    auto* list = new QListWidget(this);
    list->setObjectName(QStringLiteral("license-packages"));
    list->setAccessibleName(l10n.openSourceLicenses());
    list->setMaximumWidth(280);
    list->setSpacing(3);
    list->addItems(packages);
    auto* text = new QPlainTextEdit(this);
    text->setObjectName(QStringLiteral("license-text"));
    text->setReadOnly(true);
    text->setAccessibleName(l10n.openSourceLicenses());
    body->addWidget(list);
    body->addWidget(text, 1);
    layout->addLayout(body, 1);
    // The lambda keeps its own copy of texts, as the local ends with the constructor. An empty or
    // unknown name finds no texts and clears the view.
    connect(list, &QListWidget::currentTextChanged, text, [text, texts](const QString& package) {
        text->setPlainText(texts.value(package).join(QStringLiteral("\n\n")));
    });
    // Comes after the connect so that selecting the first package also fills the text view.
    if (!packages.isEmpty()) list->setCurrentRow(0);
}

}  // namespace vorblen
