// The entry to the maker's other tools: a pill in the host shell (its sidebar or its title bar)
// that opens a menu, and the same content as a bottom sheet for the touch look. This build lists
// no other tools, only "All products", which opens the maker's site in the browser in the
// interface's language ("zh" for Chinese of either script, else "en"); a failing browser is
// silent. Main thread.
#pragma once

#include <QAbstractButton>
#include <QString>
#include <QUrl>

namespace QCoro {
template <typename T>
class Task;
}

namespace vorblen {

class AppScope;

// https://<site>/<zh|en>/<page>
QUrl moreToolsAddress(const QString& siteDomain, const QString& languageCode, const QString& page);
// Hands the page's address to the URL opener; failures are ignored.
void openMakerPage(AppScope& scope, const QWidget* context, const QString& page);

class MoreToolsPill : public QAbstractButton {
    Q_OBJECT
public:
    MoreToolsPill(AppScope& scope, bool sidebar, QWidget* parent);
    bool isMenuOpen() const { return m_open; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void retext();
    QCoro::Task<void> openMenu();

    AppScope& m_scope;
    bool m_sidebar;
    bool m_open = false;
};

// The content as a modal sheet; a choice closes it first, then opens the page.
QCoro::Task<void> showMoreToolsSheet(QWidget* context, AppScope& scope);

}  // namespace vorblen
