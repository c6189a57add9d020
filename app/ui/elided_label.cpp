/*
 * Shortens the text anew from the stored full text at each resize, so widening the label brings
 * cut words back.
 */
#include "app/ui/elided_label.h"

#include <QResizeEvent>

namespace vorblen {

ElidedLabel::ElidedLabel(QString text, QWidget* parent) : QLabel(parent), m_full(std::move(text)) {
    setTextFormat(Qt::PlainText);
    setAccessibleName(m_full);
    setMinimumWidth(40);
    // With the width hint ignored, the shortened text cannot influence the width it was cut for.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    setText(fontMetrics().elidedText(m_full, Qt::ElideRight, width()));
}

}  // namespace vorblen
