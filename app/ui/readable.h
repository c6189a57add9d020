// Keeps a page's content readable on a wide window: the child at most maxWidth wide (760 for
// every page), at the top centre of the space. Main thread.
#pragma once

#include <QWidget>

namespace vorblen {

class Readable : public QWidget {
    Q_OBJECT
public:
    Readable(QWidget* child, QWidget* parent, int maxWidth = 760);
    QWidget* child() const { return m_child; }

private:
    QWidget* m_child;
};

}  // namespace vorblen
