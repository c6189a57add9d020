// The lock gate round the screens. For now it passes its child through unchanged: the lock
// screen and the privacy settings come with the key vault's screens. Main thread.
#pragma once

#include <QWidget>

namespace vorblen {

class SecurityGate : public QWidget {
    Q_OBJECT
public:
    // Takes the child. desktop: the desktop form of the lock screen.
    SecurityGate(QWidget* child, bool desktop, QWidget* parent = nullptr);

    QWidget* child() const { return m_child; }
    bool isDesktop() const { return m_desktop; }

private:
    QWidget* m_child;
    bool m_desktop;
};

}  // namespace vorblen
