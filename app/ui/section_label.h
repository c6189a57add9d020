// A section's caption over a group of rows: label medium, weight 600, in the muted colour.
// Main thread.
#pragma once

#include <QLabel>
#include <QMargins>

namespace vorblen {

class SectionLabel : public QLabel {
    Q_OBJECT
public:
    SectionLabel(const QString& text, QMargins padding, QWidget* parent);

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyTheme();
};

}  // namespace vorblen
