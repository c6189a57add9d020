#include "app/ui/readable.h"

#include <QHBoxLayout>

namespace vorblen {

Readable::Readable(QWidget* child, QWidget* parent, int maxWidth) : QWidget(parent), m_child(child) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    child->setParent(this);
    child->setMaximumWidth(maxWidth);
    layout->addWidget(child, 1, Qt::AlignTop | Qt::AlignHCenter);
}

}  // namespace vorblen
