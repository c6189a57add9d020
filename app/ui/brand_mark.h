// The application's mark, painted in code at every size: a rounded tile on a 100-unit grid
// (corner radius 22.5) with a background and a foreground over it, both drawn across -2..102 so
// that no seam shows at the clipped edge. The picture depends only on the size. Main thread for
// the widget; the painter on any thread that owns its QPainter.
#pragma once

#include <QIcon>
#include <QWidget>

class QPainter;

namespace vorblen {

enum class BrandLayer { tile };

class BrandMarkPainter {
public:
    explicit BrandMarkPainter(BrandLayer layer = BrandLayer::tile) : m_layer(layer) {}
    // Paints the layer into the square (0, 0)-(size, size) of the painter's coordinates; the
    // painter's state is as it was afterwards.
    void paint(QPainter& painter, double size) const;
    // A new painter never asks for a repaint: the picture is the same for the same size.
    bool shouldRepaint(const BrandMarkPainter&) const { return false; }

private:
    BrandLayer m_layer;
};

class BrandMark : public QWidget {
    Q_OBJECT
public:
    BrandMark(double size, QWidget* parent);
    double markSize() const { return m_size; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_size;
};

// The mark from 16 to 256 px: the window's and the tray's icon.
QIcon brandMarkIcon();

}  // namespace vorblen
