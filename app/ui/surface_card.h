// A card that groups rows: radius 16 with a 1 px line border on the desktop (radius 20 on glass in
// the touch look). Put the card's contents into body(). Main thread.
#pragma once

#include <QColor>
#include <QMargins>
#include <QString>
#include <QWidget>
#include <optional>

class QVBoxLayout;

namespace vorblen {

struct SurfaceCardSpec {
    QMargins padding{};
    std::optional<QColor> color{};  // the fill; none: the scheme's surface (touch: glass)
    QString key{};                  // the objectName
};

class SurfaceCard : public QWidget {
    Q_OBJECT
public:
    SurfaceCard(SurfaceCardSpec spec, QWidget* parent);
    QVBoxLayout* body() const { return m_body; }
    // The radius the card is drawn with in its theme.
    double radius() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SurfaceCardSpec m_spec;
    QVBoxLayout* m_body;
};

// A card holding one row (moved into it), keyed `key` and named as the row is: a settings section
// of a single row.
SurfaceCard* cardAround(QWidget* parent, const QString& key, QWidget* row);

}  // namespace vorblen
