// One line of plain text that ends in an ellipsis when it does not fit its width; the whole text
// stays its accessible name. Main thread.
#pragma once

#include <QLabel>

namespace vorblen {

class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    ElidedLabel(QString text, QWidget* parent);
    const QString& fullText() const { return m_full; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QString m_full;
};

}  // namespace vorblen
