// The host window's shell, for now a placeholder: a title bar with the product's name and the
// update pill (not for a packaged install), the window's drag area behind it, and a page body that
// turns to the (empty) settings page whenever the program asks for settings. The sidebar and its
// pages come with the host screens. Main thread.
#pragma once

#include <QWidget>

class QHBoxLayout;
class QLabel;
class QStackedWidget;

namespace vorblen {

class AppScope;

class HostShell : public QWidget {
    Q_OBJECT
public:
    HostShell(AppScope& scope, QWidget* parent = nullptr);

    // Places a widget in the title bar after the name, before the space kept for the caption
    // buttons.
    void addTitleAccessory(QWidget* accessory);

    QWidget* titleBar() const { return m_titleBar; }
    // "host-home" or "host-settings".
    QWidget* currentPage() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    void renderTexts();

    QWidget* m_titleBar = nullptr;
    QHBoxLayout* m_titleLayout = nullptr;
    QLabel* m_name = nullptr;
    QLabel* m_heading = nullptr;
    QStackedWidget* m_pages = nullptr;
};

}  // namespace vorblen
