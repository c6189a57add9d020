// The host window's shell, for now a placeholder: a title bar with the product's name and a slot
// for accessories (the update pill goes there), and a page body. The sidebar and its pages come
// with the host screens. Main thread.
#pragma once

#include <QWidget>

class QHBoxLayout;
class QLabel;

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

protected:
    void changeEvent(QEvent* event) override;

private:
    void renderTexts();

    AppScope& m_scope;
    QWidget* m_titleBar = nullptr;
    QHBoxLayout* m_titleLayout = nullptr;
    QLabel* m_name = nullptr;
    QLabel* m_heading = nullptr;
};

}  // namespace vorblen
