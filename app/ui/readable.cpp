#include "app/ui/readable.h"

#include <QHBoxLayout>

namespace vorblen {

Readable::Readable(QWidget* child, QWidget* parent, int maxWidth) : QWidget(parent), m_child(child) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    child->setParent(this);
    child->setMaximumWidth(maxWidth);
    // An aligned item only ever gets its size hint's width; stretch instead, so that the child
    // takes the width up to its maximum and the two sides share what is left.
    child->setSizePolicy(QSizePolicy::Expanding, child->sizePolicy().verticalPolicy());
    layout->addStretch(1);
    layout->addWidget(child, 1000, Qt::AlignTop);
    layout->addStretch(1);
}

}  // namespace vorblen
