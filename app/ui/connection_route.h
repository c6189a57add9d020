// How a device reaches its host, drawn small: this device, the network crossed (home or outside)
// and the host, joined by segments whose drawing tells the link's state, with a blue dot per
// sealing layer. ConnectionRoute is the card, MiniRoute the one-line form under the chat title.
// Both belong to the touch look and read SeaStyle; under a desktop theme they use the dark touch
// palette rather than invent colours. isHomeAddress decides home or outside from an address.
// Main thread.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "app/ui/app_icons.h"

class QHostAddress;

namespace vorblen {

struct SeaStyle;

enum class RouteState { connected, connecting, broken, localOnly };
enum class RouteNetwork { home, outside };

struct RouteLabels {
    QString thisDevice{};
    QString network{};
    QString host{};
    bool operator==(const RouteLabels&) const = default;
};

// Whether the host address belongs to the home network: private IPv4 ranges, fc00::/7, loopback,
// link-local, and any text that is no address (a host name). A port or brackets are cut first.
bool isHomeAddress(const QString& address);
bool isHomeAddress(const QHostAddress& address);

// U+2060 after every hyphen that has a letter, digit or underscore on both sides, so that a line
// never breaks there ("end-to-end"); a hyphen between spaces is left alone.
QString keepHyphenatedWords(const QString& text);

enum class RouteNodeTone { normal, bad, lit, faded };
enum class RouteSegmentKind { solid, faint, lit, broken };

struct RouteStop {
    AppIcon icon = AppIcon::none;
    RouteNodeTone tone = RouteNodeTone::normal;
    QString label{};
    std::optional<QColor> labelColor{};
};

struct RouteSegment {
    RouteSegmentKind kind = RouteSegmentKind::solid;
    int dots = 0;
    std::optional<double> dotAt{};  // the position of a single dot, as a fraction
    double inset = 6;
    bool compact = false;
};

// The stops and segments a route shows (the diagram's contents, before any drawing).
struct RouteContents {
    std::vector<RouteStop> stops;
    std::vector<RouteSegment> segments;
};
RouteContents routeContents(RouteState state, const RouteLabels& labels, RouteNetwork network, int layers, bool lit,
                            const SeaStyle& sea);

// Where the track puts its stops in a width: label widths, stop centres, the segments' spans.
struct TrackLayout {
    std::vector<double> labelWidths;
    std::vector<double> centres;
    std::vector<std::pair<double, double>> segments;  // left and right x of each
};
// measure: a label's width on one line.
TrackLayout layoutTrack(const std::vector<QString>& labels, double width,
                        const std::function<double(const QString&)>& measure);

// The dots' x positions of a segment drawn from left to right.
std::vector<double> segmentDots(const RouteSegment& segment, double left, double right);

struct ConnectionRouteSpec {
    RouteState state = RouteState::connected;
    RouteLabels labels{};
    RouteNetwork network = RouteNetwork::home;
    int layers = 0;
    bool lit = false;
    QString title{};
    QString detail{};
    QString caption{};
    std::function<void()> onTap{};
    QString key{};
};

class ConnectionRoute : public QWidget {
    Q_OBJECT
public:
    ConnectionRoute(ConnectionRouteSpec spec, QWidget* parent);
    void setSpec(ConnectionRouteSpec spec);
    const ConnectionRouteSpec& spec() const { return m_spec; }
    // What the diagram shows now.
    RouteContents contents() const;
    TrackLayout track() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void name();
    QFont labelFont() const;
    int trackHeight(double width) const;
    double detailHeight(double width) const;

    ConnectionRouteSpec m_spec;
};

class MiniRoute : public QWidget {
    Q_OBJECT
public:
    MiniRoute(RouteState state, const QString& text, bool lit, QWidget* parent);
    RouteSegment segment() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    RouteState m_state;
    QString m_text;
    bool m_lit;
};

// Draws one segment in its box (the full or the compact form).
void paintRouteSegment(QPainter& painter, const RouteSegment& segment, const QRectF& box, const SeaStyle& sea);

}  // namespace vorblen
