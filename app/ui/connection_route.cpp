/*
 * Draws the path from this device to a host as nodes joined by segments, on a full card and in a
 * one-line form. For the card, routeContents turns state into stops and segments, layoutTrack
 * gives them positions, and paintNode and paintRouteSegment draw them; the small form builds a
 * single segment and uses the same segment painter. Contents and layout are worked out anew on
 * every paint, so nothing is cached between them. The card's heights are computed apart from its
 * painting, and the two must be changed together.
 */
#include "app/ui/connection_route.h"

#include <QAccessible>
#include <QFontMetricsF>
#include <QHostAddress>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"

namespace vorblen {

namespace {

// The node's diameter. Labels start at 35, five pixels below it.
constexpr double kNode = 30;
constexpr double kLabelTop = 35;
constexpr double kLabelGap = 8;
constexpr double kMinLabel = 30;

// Uses the scope's touch palette if there is one, else the built-in palette for the theme's
// brightness. The fallbacks are static because a reference to them is returned.
const SeaStyle& seaOf(const QWidget* widget) {
    if (const SeaStyle* sea = SeaStyle::of(widget)) return *sea;
    static const SeaStyle dark = SeaStyle::dark();
    static const SeaStyle light = SeaStyle::light();
    return appThemeOf(widget).brightness == Brightness::dark ? dark : light;
}

bool isWordCharacter(QChar c) {
    return c.isLetterOrNumber() || c == QLatin1Char('_');
}

// Starts from the theme's small label and replaces size, weight and line height; fontFor then
// applies the theme to the result.
QFont styled(const QWidget* widget, double size, int weight) {
    const AppTheme& theme = appThemeOf(widget);
    TextStyle style = theme.text.labelSmall;
    style.size = size;
    style.weight = weight;
    style.height = 1.3;
    return theme.fontFor(style);
}

// The tone picks fill, border and icon colour. Bad and lit tint all three with one hue at
// different opacities; faded changes the icon and dims the whole node.
void paintNode(QPainter& painter, const QPointF& centre, const RouteStop& stop, const SeaStyle& sea) {
    QColor fill = sea.nodeFill, border = sea.outline, icon = sea.nodeIcon;
    double opacity = 1;
    switch (stop.tone) {
        case RouteNodeTone::normal:
            break;
        case RouteNodeTone::bad:
            fill = withOpacity(sea.red, 0.11);
            border = withOpacity(sea.red, 0.42);
            icon = sea.red;
            break;
        case RouteNodeTone::lit:
            fill = withOpacity(sea.amber, 0.13);
            border = withOpacity(sea.amber, 0.48);
            icon = sea.amber;
            break;
        case RouteNodeTone::faded:
            icon = sea.muted;
            opacity = 0.5;
            break;
    }
    painter.save();
    // Multiplied, not set, so a painter that is already translucent stays so.
    painter.setOpacity(painter.opacity() * opacity);
    painter.setPen(QPen(border, 1));
    painter.setBrush(fill);
    // The radius is 14.5: the pen adds its outer half pixel, and the circle fills exactly 30.
    painter.drawEllipse(centre, kNode / 2 - 0.5, kNode / 2 - 0.5);
    paintAppIcon(painter, stop.icon, QRectF(centre.x() - 8, centre.y() - 8, 16, 16), icon);
    painter.restore();
}

}  // namespace

// Tells whether an address belongs to the local side. A null address counts as home, and so do
// loopback and link-local ones.
bool isHomeAddress(const QHostAddress& address) {
    if (address.isNull()) return true;
    if (address.isLoopback() || address.isLinkLocal()) return true;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 v4 = address.toIPv4Address();
        const quint32 first = v4 >> 24;
        const quint32 second = (v4 >> 16) & 0xFF;
        // The middle range covers second bytes 16 to 31: 172 followed by 20 is home, 172 followed
        // by 32 is not.
        return first == 10 || (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168);
    }
    bool isV4 = false;
    const quint32 mapped = address.toIPv4Address(&isV4);
    // An IPv6 address that wraps an IPv4 one is judged by the inner address. The recursion ends
    // after one step, as the new address is plain IPv4.
    if (isV4) return isHomeAddress(QHostAddress(mapped));
    // The mask ignores the lowest bit of the first byte, so both 0xFC and 0xFD match.
    return (address.toIPv6Address()[0] & 0xFE) == 0xFC;
}

// Accepts a bare host, a host with a port and a bracketed address with or without a port. Text
// that does not parse as an address counts as home.
bool isHomeAddress(const QString& text) {
    QString host = text.trimmed();
    const qsizetype close = host.indexOf(QLatin1Char(']'), 1);
    if (host.startsWith(QLatin1Char('[')) && close > 0) {
        // For "[abc]:80" the bracket closes at 4, and three characters from position 1 give "abc".
        host = host.mid(1, close - 1);
    } else if (host.count(QLatin1Char(':')) == 1) {
        host = host.left(host.indexOf(QLatin1Char(':')));
    }
    QHostAddress address;
    if (!address.setAddress(host)) return true;  // a host name
    return isHomeAddress(address);
}

// Adds a word joiner after a hyphen that stands between two word characters, so a line can't break
// there: "end-to-end" gets two. A leading or trailing hyphen and one with spaces around it are
// left alone.
QString keepHyphenatedWords(const QString& text) {
    QString out;
    out.reserve(text.size() + 4);
    for (qsizetype i = 0; i < text.size(); ++i) {
        out.append(text[i]);
        if (text[i] == QLatin1Char('-') && i > 0 && i + 1 < text.size() && isWordCharacter(text[i - 1]) &&
            isWordCharacter(text[i + 1])) {
            out.append(QChar(0x2060));
        }
    }
    return out;
}

// Maps a state to what is drawn. Local only gives two stops and one segment; the other states give
// three stops and two segments. Segment j joins stops j and j + 1, and the painting relies on that
// order.
RouteContents routeContents(RouteState state, const RouteLabels& labels, RouteNetwork network, int layers, bool lit,
                            const SeaStyle& sea) {
    RouteContents contents;
    const bool local = state == RouteState::localOnly;
    contents.stops.push_back({AppIcon::smartphone, RouteNodeTone::normal, labels.thisDevice, std::nullopt});
    if (!local) {
        contents.stops.push_back({network == RouteNetwork::outside ? AppIcon::globe : AppIcon::house,
                                  lit ? RouteNodeTone::lit : RouteNodeTone::normal, labels.network,
                                  lit ? std::optional<QColor>(sea.amber) : std::nullopt});
    }
    // The host alone carries the trouble: red when broken, faded when local only. In the other
    // states it looks normal.
    RouteStop host{AppIcon::computer, RouteNodeTone::normal, labels.host, std::nullopt};
    if (state == RouteState::broken) {
        host.tone = RouteNodeTone::bad;
        host.labelColor = sea.red;
    } else if (local) {
        host.tone = RouteNodeTone::faded;
    }
    contents.stops.push_back(host);

    RouteSegment first;
    // The first leg keeps its solid or lit look even when the route is broken, because the break
    // is shown on the second. In local only, lit has no effect.
    first.kind = local ? RouteSegmentKind::faint : lit ? RouteSegmentKind::lit : RouteSegmentKind::solid;
    contents.segments.push_back(first);
    if (!local) {
        RouteSegment second;
        second.kind = state == RouteState::connecting ? RouteSegmentKind::faint
                      : state == RouteState::broken   ? RouteSegmentKind::broken
                                                      : RouteSegmentKind::solid;
        // One dot for each layer, and only once connected; a negative count is treated as none.
        second.dots = state == RouteState::connected ? std::max(0, layers) : 0;
        contents.segments.push_back(second);
    }
    return contents;
}

// Places one to three labels in the width, the first flush left, the last flush right and a third
// in the exact middle. No labels give an empty layout. The text measure is passed in, so the
// arithmetic needs no font.
TrackLayout layoutTrack(const std::vector<QString>& labels, double width,
                        const std::function<double(const QString&)>& measure) {
    TrackLayout track;
    const size_t n = labels.size();
    if (n == 0) return track;
    // An equal share after the gaps: a width of 312 with three labels gives (312 - 16) / 3, about
    // 98.7.
    const double widest = (width - static_cast<double>(n - 1) * kLabelGap) / static_cast<double>(n);
    for (const QString& label : labels) {
        const double measured = std::ceil(measure(label));
        // The narrow case is tested first because clamp needs its lower bound not to exceed the
        // upper one. The extra pixel leaves slack, so a label as wide as its text does not wrap
        // through rounding: 50.2 becomes 51, then 52.
        track.labelWidths.push_back(widest < kMinLabel ? kMinLabel : std::clamp(measured, kMinLabel, widest) + 1);
    }
    if (widest < kMinLabel) track.labelWidths.assign(n, kMinLabel);
    track.centres.push_back(track.labelWidths.front() / 2);
    if (n == 3) {
        // Half of what the middle label may take, limited by the tighter side. With outer labels
        // of 52 and 70 in 312, the sides leave 96 and 78, so the middle may be up to 156 wide.
        const double m = std::min(width / 2 - track.labelWidths[0] - kLabelGap,
                                  width - track.labelWidths[2] - kLabelGap - width / 2);
        // The inner max keeps the clamp's bounds in order when the outer labels leave hardly any
        // room.
        track.labelWidths[1] = std::clamp(track.labelWidths[1], kMinLabel, std::max(kMinLabel, 2 * m));
        track.centres.push_back(width / 2);
    }
    if (n >= 2) track.centres.push_back(width - track.labelWidths.back() / 2);
    for (size_t j = 0; j + 1 < track.centres.size(); ++j) {
        // From the right edge of one node to the left edge of the next: centres at 26 and 156 give
        // a segment from 41 to 141.
        track.segments.emplace_back(track.centres[j] + kNode / 2, track.centres[j + 1] - kNode / 2);
    }
    return track;
}

// Returns x positions for the dots. Several dots are spread evenly with equal gaps at the ends:
// three over a span of 100 sit at 25, 50 and 75. A fixed place applies only to a single dot.
std::vector<double> segmentDots(const RouteSegment& segment, double left, double right) {
    std::vector<double> dots;
    const double from = left + segment.inset;
    // Never negative, so in a segment too short for its insets the dots gather at one point
    // instead of running backwards.
    const double span = std::max(0.0, right - segment.inset - from);
    if (segment.dots == 1 && segment.dotAt) {
        dots.push_back(from + span * *segment.dotAt);
        return dots;
    }
    for (int i = 1; i <= segment.dots; ++i) dots.push_back(from + span * i / (segment.dots + 1));
    return dots;
}

// Draws the line along the box's vertical middle, then the dots over it. When the insets leave no
// length, nothing is drawn, dots included.
void paintRouteSegment(QPainter& painter, const RouteSegment& segment, const QRectF& box, const SeaStyle& sea) {
    const double y = box.center().y();
    const double left = box.left() + segment.inset;
    const double right = box.right() - segment.inset;
    if (right <= left) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const double thin = segment.compact ? 1.6 : 2;
    switch (segment.kind) {
        case RouteSegmentKind::solid:
        case RouteSegmentKind::lit: {
            const bool lit = segment.kind == RouteSegmentKind::lit;
            // Lit is the widest line, 4 or 2.4 when compact, against 2 or 1.6 for the rest.
            QPen pen(lit ? sea.amber : sea.trackFaint, lit ? (segment.compact ? 2.4 : 4) : thin);
            pen.setCapStyle(Qt::RoundCap);
            painter.setPen(pen);
            painter.drawLine(QPointF(left, y), QPointF(right, y));
            break;
        }
        case RouteSegmentKind::faint:
        case RouteSegmentKind::broken: {
            QPen pen(segment.kind == RouteSegmentKind::broken ? sea.red : sea.trackFaint, thin);
            // Flat, because round caps would reach into the gaps between the dashes.
            pen.setCapStyle(Qt::FlatCap);
            painter.setPen(pen);
            // Dashes of 5 with gaps of 4. The last is cut at the end: from 41 to 141 it starts at
            // 140 and is one pixel long.
            for (double x = left; x < right; x += 9)
                painter.drawLine(QPointF(x, y), QPointF(std::min(x + 5, right), y));
            // The cross in its disc is 18 pixels wide, too large for the compact line, where the
            // red dashes alone show the break.
            if (segment.kind == RouteSegmentKind::broken && !segment.compact) {
                const QPointF middle((left + right) / 2, y);
                painter.setPen(QPen(sea.red, 1.5));
                painter.setBrush(sea.background);
                painter.drawEllipse(middle, 9 - 0.75, 9 - 0.75);
                paintAppIcon(painter, AppIcon::close, QRectF(middle.x() - 6, middle.y() - 6, 12, 12), sea.red);
            }
            break;
        }
    }
    painter.setPen(Qt::NoPen);
    // Given the box's full edges, since segmentDots takes the inset off itself. Passing left and
    // right would apply it twice.
    for (const double x : segmentDots(segment, box.left(), box.right())) {
        // A larger disc in the background colour goes first and cuts the line, which leaves a
        // clear ring around the dot.
        painter.setBrush(sea.background);
        painter.drawEllipse(QPointF(x, y), segment.compact ? 4.5 : 6, segment.compact ? 4.5 : 6);
        painter.setBrush(sea.seal);
        painter.drawEllipse(QPointF(x, y), segment.compact ? 3 : 4, segment.compact ? 3 : 4);
    }
    painter.restore();
}

ConnectionRoute::ConnectionRoute(ConnectionRouteSpec spec, QWidget* parent) : QWidget(parent) {
    setAccessibleRole(this, QAccessible::Graphic);
    setSpec(std::move(spec));
}

// The one way in for new data, also used by the constructor. Without a tap handler the card takes
// neither focus nor the hand cursor. An empty key leaves the earlier object name in place.
void ConnectionRoute::setSpec(ConnectionRouteSpec spec) {
    m_spec = std::move(spec);
    if (!m_spec.key.isEmpty()) setObjectName(m_spec.key);
    setFocusPolicy(m_spec.onTap ? Qt::StrongFocus : Qt::NoFocus);
    setCursor(m_spec.onTap ? Qt::PointingHandCursor : Qt::ArrowCursor);
    name();
    // The height depends on which of caption, title and detail are present, so the layout has to
    // ask again.
    updateGeometry();
    update();
}

// Builds the accessible name from what the card shows, as the picture says nothing to a screen
// reader. The network and the caption are left out in the states where they are not drawn.
void ConnectionRoute::name() {
    QStringList parts = {m_spec.labels.thisDevice};
    if (m_spec.state != RouteState::localOnly) parts << m_spec.labels.network;
    parts << m_spec.labels.host;
    QStringList said = {parts.join(QStringLiteral(" → "))};
    if (!m_spec.title.isEmpty()) said << m_spec.title;
    if (!m_spec.detail.isEmpty()) said << m_spec.detail;
    if (m_spec.state == RouteState::connected && !m_spec.caption.isEmpty()) said << m_spec.caption;
    setAccessibleName(said.join(QStringLiteral(", ")));
}

RouteContents ConnectionRoute::contents() const {
    return routeContents(m_spec.state, m_spec.labels, m_spec.network, m_spec.layers, m_spec.lit, seaOf(this));
}

QFont ConnectionRoute::labelFont() const {
    return styled(this, 10.5, 400);
}

TrackLayout ConnectionRoute::track() const {
    const QFontMetricsF metrics(labelFont());
    std::vector<QString> labels;
    for (const RouteStop& stop : contents().stops) labels.push_back(stop.label);
    // 28 is the side padding, 14 on each edge; paintEvent shifts its origin by the same 14.
    return layoutTrack(labels, width() - 28,
                       [&metrics](const QString& label) { return metrics.horizontalAdvance(label); });
}

// Room for two label lines is kept even if all labels fit on one, so the height does not depend on
// the width.
int ConnectionRoute::trackHeight(double) const {
    const QFontMetricsF metrics(labelFont());
    return static_cast<int>(std::ceil(kLabelTop + 2 * metrics.lineSpacing()));
}

// Adds up the same blocks, in the same order and with the same gaps, as paintEvent; a change in
// one needs the other. With a line spacing of 14 and a title 17 high: 12 + 63 + 8 + 17 + 10 = 110.
int ConnectionRoute::heightForWidth(int width) const {
    double height = 12 + trackHeight(width - 28);
    const AppTheme& theme = appThemeOf(this);
    if (m_spec.state == RouteState::connected && !m_spec.caption.isEmpty()) {
        height += 7 + std::max(13.0, QFontMetricsF(styled(this, 11.5, 400)).height());
    }
    if (!m_spec.title.isEmpty()) height += 8 + QFontMetricsF(styled(this, 13, 500)).height();
    // The next step wraps: it is a sentence the user acts on, never cut.
    if (!m_spec.detail.isEmpty()) height += detailHeight(width - 28);
    Q_UNUSED(theme);
    return static_cast<int>(std::ceil(height + 10));
}

// Measures the wrapped text in a box of practically unlimited height. The result is at least one
// line, and the width is kept at 1 or more so that the wrapping has something to work with.
// Painting uses the same function, so the text fits what was reserved.
double ConnectionRoute::detailHeight(double width) const {
    const QFontMetricsF metrics(styled(this, 11.5, 400));
    return std::max(
        metrics.height(),
        metrics.boundingRect(QRectF(0, 0, std::max(1.0, width), 1e6), Qt::TextWordWrap, m_spec.detail).height());
}

QSize ConnectionRoute::sizeHint() const {
    return {340, heightForWidth(340)};
}

void ConnectionRoute::paintEvent(QPaintEvent*) {
    const SeaStyle& sea = seaOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The glass card.
    const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath glass;
    glass.addRoundedRect(card, 20, 20);
    painter.fillPath(glass, sea.glass);
    painter.setPen(QPen(sea.glassLine, 1));
    painter.drawPath(glass);

    const RouteContents shown = contents();
    const TrackLayout layout = track();
    // Moves the origin inside the padding. All that follows is measured from there, until the
    // focus ring resets it.
    painter.translate(14, 12);
    // Bounded by both lists, so a mismatch between layout and contents would skip a segment rather
    // than read past the end.
    for (size_t j = 0; j < layout.segments.size() && j < shown.segments.size(); ++j) {
        const auto [left, right] = layout.segments[j];
        paintRouteSegment(painter, shown.segments[j], QRectF(left, 0, right - left, kNode), sea);
    }
    const QFont font = labelFont();
    const QFontMetricsF metrics(font);
    painter.setFont(font);
    for (size_t i = 0; i < layout.centres.size() && i < shown.stops.size(); ++i) {
        const RouteStop& stop = shown.stops[i];
        paintNode(painter, QPointF(layout.centres[i], kNode / 2), stop, sea);
        const double w = layout.labelWidths[i];
        const QRectF box(layout.centres[i] - w / 2, kLabelTop, w, 2 * metrics.lineSpacing());
        painter.setPen(stop.labelColor.value_or(sea.muted));
        // At most two lines, the second cut with an ellipsis.
        QTextLayout text(stop.label, font);
        QTextOption option(Qt::AlignHCenter);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        text.setTextOption(option);
        text.beginLayout();
        QTextLine first = text.createLine();
        QString line1, line2;
        if (first.isValid()) {
            first.setLineWidth(w);
            line1 = stop.label.mid(first.textStart(), first.textLength()).trimmed();
            // Made only to learn where the second line begins. It gets no width, because the text
            // from there on is shortened by elidedText instead.
            QTextLine second = text.createLine();
            if (second.isValid())
                line2 = metrics.elidedText(stop.label.mid(second.textStart()).trimmed(), Qt::ElideRight, w);
        }
        text.endLayout();
        painter.drawText(QRectF(box.left(), box.top(), w, metrics.lineSpacing()), Qt::AlignHCenter | Qt::AlignTop,
                         line1);
        if (!line2.isEmpty()) {
            painter.drawText(QRectF(box.left(), box.top() + metrics.lineSpacing(), w, metrics.lineSpacing()),
                             Qt::AlignHCenter | Qt::AlignTop, line2);
        }
    }
    // Continues below the two label lines. The top padding of 12 is already in the origin, so it
    // is not added again.
    double y = trackHeight(width() - 28);
    const double inner = width() - 28;
    if (m_spec.state == RouteState::connected && !m_spec.caption.isEmpty()) {
        y += 7;
        QFont captionFont = styled(this, 11.5, 400);
        const QString caption = keepHyphenatedWords(m_spec.caption);
        // Shrunk to fit on one line.
        const double room = inner - 13 - 5;
        const double natural = QFontMetricsF(captionFont).horizontalAdvance(caption);
        // Scales the font by the ratio of room to need: 294 of 350 gives 0.84 of the size. The
        // height was reserved for the full size, so a smaller font still fits.
        if (natural > room && natural > 0) captionFont.setPointSizeF(captionFont.pointSizeF() * room / natural);
        const double lineH = std::max(13.0, QFontMetricsF(captionFont).height());
        paintAppIcon(painter, AppIcon::lock, QRectF(0, y + (lineH - 13) / 2, 13, 13), sea.seal);
        painter.setFont(captionFont);
        painter.setPen(sea.muted);
        painter.drawText(QRectF(18, y, room, lineH), Qt::AlignLeft | Qt::AlignVCenter, caption);
        y += lineH;
    }
    if (!m_spec.title.isEmpty()) {
        y += 8;
        const QFont titleFont = styled(this, 13, 500);
        painter.setFont(titleFont);
        painter.setPen(sea.title);
        const double h = QFontMetricsF(titleFont).height();
        // The title keeps to one line and is cut with an ellipsis, unlike the detail below it,
        // which wraps.
        painter.drawText(QRectF(0, y, inner, h), Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetricsF(titleFont).elidedText(m_spec.title, Qt::ElideRight, inner));
        y += h;
    }
    if (!m_spec.detail.isEmpty()) {
        const QFont detailFont = styled(this, 11.5, 400);
        painter.setFont(detailFont);
        painter.setPen(sea.muted);
        painter.drawText(QRectF(0, y, inner, detailHeight(inner)), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                         m_spec.detail);
    }
    if (hasFocus()) {
        // The ring follows the widget's edge, not the padded content, so the shift has to go
        // first.
        painter.resetTransform();
        painter.setPen(QPen(withOpacity(appThemeOf(this).colors.accent, 0.9), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 19, 19);
    }
}

void ConnectionRoute::mouseReleaseEvent(QMouseEvent* event) {
    // Acts on release and only inside the card, so dragging off before letting go cancels the tap.
    if (m_spec.onTap && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        m_spec.onTap();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

// The keyboard's way to the same handler. Other keys, or all keys without a handler, go to the
// base class, which lets a parent handle them.
void ConnectionRoute::keyPressEvent(QKeyEvent* event) {
    if (m_spec.onTap &&
        (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        m_spec.onTap();
        return;
    }
    QWidget::keyPressEvent(event);
}

MiniRoute::MiniRoute(RouteState state, const QString& text, bool lit, QWidget* parent)
    : QWidget(parent), m_state(state), m_text(text), m_lit(lit) {
    setAccessibleRole(this, QAccessible::Graphic);
    setAccessibleName(text);
}

RouteSegment MiniRoute::segment() const {
    RouteSegment segment;
    segment.compact = true;
    segment.inset = 4;
    // Tested in order of weight: broken comes first, and connecting or local only stay faint even
    // when lit is set. Lit therefore shows only on a connected route.
    segment.kind = m_state == RouteState::broken                                           ? RouteSegmentKind::broken
                   : m_state == RouteState::connecting || m_state == RouteState::localOnly ? RouteSegmentKind::faint
                   : m_lit                                                                 ? RouteSegmentKind::lit
                                                                                           : RouteSegmentKind::solid;
    if (m_state == RouteState::connected) {
        segment.dots = 1;
        // Slightly right of the middle. In the box from 13 to 59 the insets leave 38 pixels from
        // 17, so the dot sits at 17 + 20.9 = 37.9.
        segment.dotAt = 0.55;
    }
    return segment;
}

QSize MiniRoute::sizeHint() const {
    const QFontMetricsF metrics(styled(this, 11, 400));
    // Icon, segment, icon and gap add up to 78, the x at which paintEvent starts the text. Keep
    // the two in step.
    return {static_cast<int>(std::ceil(13 + 46 + 13 + 6 + metrics.horizontalAdvance(m_text))),
            static_cast<int>(std::ceil(std::max(13.0, metrics.height())))};
}

void MiniRoute::paintEvent(QPaintEvent*) {
    const SeaStyle& sea = seaOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double mid = height() / 2.0;
    paintAppIcon(painter, AppIcon::smartphone, QRectF(0, mid - 6.5, 13, 13), sea.muted);
    // Fills the space between the icons, from 13 to 59.
    paintRouteSegment(painter, segment(), QRectF(13, mid - 6, 46, 12), sea);
    paintAppIcon(painter, AppIcon::computer, QRectF(59, mid - 6.5, 13, 13),
                 m_state == RouteState::broken ? sea.red : sea.muted);
    const QFont font = styled(this, 11, 400);
    painter.setFont(font);
    painter.setPen(sea.muted);
    const QRectF area(78, 0, width() - 78, height());
    // In a widget narrower than its hint the text is shortened; the icons and the segment keep
    // their size.
    painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetricsF(font).elidedText(m_text, Qt::ElideRight, area.width()));
}

}  // namespace vorblen
