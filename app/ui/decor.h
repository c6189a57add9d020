// Small painted decorations of the host pages: a usage bar, a sparkline of recent values, rings
// behind headers, and the gigabyte figures beside them. They take no input. Main thread.
#pragma once

#include <QString>
#include <QWidget>
#include <QtGlobal>
#include <vector>

namespace vorblen {

// bytes / 2^30 with exactly one decimal: "7.5", "0.0".
QString gigabytes(qint64 bytes);

// A 5 px bar, radius 3: the accent fill over a track, or an amber-to-orange gradient when tight.
class UsageBar : public QWidget {
    Q_OBJECT
public:
    explicit UsageBar(QWidget* parent, double fraction = 0, bool tight = false);
    void setUsage(double fraction, bool tight);
    // The fraction drawn: clamped to 0..1.
    double fraction() const { return m_fraction; }
    bool tight() const { return m_tight; }
    QSize sizeHint() const override { return {120, 5}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_fraction = 0;
    bool m_tight = false;
};

// Recent values, oldest first, as a line over a fading area across the width. Fewer than two
// values, or none above zero, draw nothing.
class Sparkline : public QWidget {
    Q_OBJECT
public:
    explicit Sparkline(QWidget* parent, int height = 24);
    // Repaints only when the values differ from the ones drawn.
    void setValues(std::vector<double> values);
    const std::vector<double>& values() const { return m_values; }
    // Whether the current values and width draw anything.
    bool drawsSomething() const;
    QSize sizeHint() const override { return {160, m_height}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<double> m_values;
    int m_height;
};

// Concentric rings, fading outwards, behind a header's corner. Transparent to the pointer.
class RipplePattern : public QWidget {
    Q_OBJECT
public:
    explicit RipplePattern(QWidget* parent, int size = 320, int rings = 7);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_rings;
};

}  // namespace vorblen
