#include "app/features/security/security_gate.h"

#include <QVBoxLayout>

namespace vorblen {

SecurityGate::SecurityGate(QWidget* child, bool desktop, QWidget* parent)
    : QWidget(parent), m_child(child), m_desktop(desktop) {
    setObjectName(QStringLiteral("security-gate"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(child);
}

}  // namespace vorblen
