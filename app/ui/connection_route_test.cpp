// The route diagram's decisions: home or outside, its stops and segments, the track's layout.
#include "app/ui/connection_route.h"

#include <QApplication>
#include <QHostAddress>
#include <QPainter>
#include <QTextLayout>

#include <gtest/gtest.h>

#include "app/ui/app_theme.h"

namespace vorblen {
namespace {

TEST(ConnectionRoute, HomeAddresses) {
    struct Case {
        const char* address;
        bool home;
    };
    const Case cases[] = {
        {"[fd12::5]:18251", true}, {"203.0.113.7:18251", false},
        {"fe80::1", true},         {"myhost.example:18251", true},
        {"172.32.0.1", false},     {"2001:db8::1", false},
        {"127.0.0.1", true},       {"::1", true},
        {"fe80::a:b%eth0", true},  {"  10.1.2.3 ", true},
        {"172.16.0.9", true},      {"172.31.255.1", true},
        {"192.168.1.20:80", true}, {"192.169.1.20", false},
        {"not an address!", true}, {"fc00::1", true},
        {"fe00::1", false},        {"[2001:db8::1]:443", false},
    };
    for (const Case& c : cases) {
        // All rows share one expectation, so the trace adds the failing address to the message.
        SCOPED_TRACE(c.address);
        EXPECT_EQ(isHomeAddress(QString::fromLatin1(c.address)), c.home);
    }
}

TEST(ConnectionRoute, LocalOnlyHasTwoStopsOneFaintSegmentAndAFadedComputer) {
    const SeaStyle sea = SeaStyle::light();
    const RouteContents route =
        routeContents(RouteState::localOnly, {"Phone", "Home", "Desk"}, RouteNetwork::home, 0, false, sea);
    // ASSERT stops the test here if the counts are wrong, because the indexing below would
    // otherwise read past the end of the vectors.
    ASSERT_EQ(route.stops.size(), 2u);
    ASSERT_EQ(route.segments.size(), 1u);
    EXPECT_EQ(route.segments[0].kind, RouteSegmentKind::faint);
    // Without a network stop the computer moves up to index 1, where the three-stop routes hold
    // the network.
    EXPECT_EQ(route.stops[1].icon, AppIcon::computer);
    EXPECT_EQ(route.stops[1].tone, RouteNodeTone::faded);
}

TEST(ConnectionRoute, ThreeLayersPutDotsAtQuarters) {
    const SeaStyle sea = SeaStyle::dark();
    const RouteContents route =
        routeContents(RouteState::connected, {"Phone", "Internet", "Desk"}, RouteNetwork::outside, 3, true, sea);
    ASSERT_EQ(route.segments.size(), 2u);
    EXPECT_EQ(route.segments[0].kind, RouteSegmentKind::lit);
    EXPECT_EQ(route.stops[1].icon, AppIcon::globe);
    EXPECT_EQ(route.stops[1].labelColor, sea.amber);
    const RouteSegment& sealed = route.segments[1];
    EXPECT_EQ(sealed.dots, 3);
    // Three dots cut the 100 px span into four equal parts of 25, counted from the left inset and
    // not from the box edge.
    const std::vector<double> dots = segmentDots(sealed, 0, 112);  // 100 between the insets of 6
    ASSERT_EQ(dots.size(), 3u);
    EXPECT_DOUBLE_EQ(dots[0], 6 + 25);
    EXPECT_DOUBLE_EQ(dots[1], 6 + 50);
    EXPECT_DOUBLE_EQ(dots[2], 6 + 75);
}

TEST(ConnectionRoute, BrokenShowsTheCrossMidSegmentAndTheHostInRed) {
    const SeaStyle sea = SeaStyle::light();
    // Two layers are passed on purpose: a broken segment must show no dots whatever the layer
    // count.
    const RouteContents route =
        routeContents(RouteState::broken, {"Phone", "Home", "Desk"}, RouteNetwork::home, 2, false, sea);
    EXPECT_EQ(route.segments[1].kind, RouteSegmentKind::broken);
    EXPECT_EQ(route.segments[1].dots, 0);
    EXPECT_EQ(route.stops[2].tone, RouteNodeTone::bad);
    EXPECT_EQ(route.stops[2].labelColor, sea.red);
    // Drawn: the cross's red sits at the segment's middle, over the background disc.
    QImage image(200, 30, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it is cleared first; otherwise the alpha check below
    // could pass on leftover memory.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paintRouteSegment(painter, route.segments[1], QRectF(0, 0, 200, 30), sea);
    painter.end();
    const QColor ring = image.pixelColor(100, 6);  // the ring's top, 8.5 px above the middle
    // The image began transparent, so a high alpha proves that something was painted here. The
    // tolerance of 40 leaves room for a stroke edge that covers the pixel only partly.
    EXPECT_GT(ring.alpha(), 150);
    EXPECT_NEAR(ring.red(), sea.red.red(), 40);
    EXPECT_NEAR(ring.green(), sea.red.green(), 40);
    EXPECT_EQ(image.pixelColor(100, 15 - 5).rgb(), sea.background.rgb());
}

TEST(ConnectionRoute, EmptyLabelsLayOutAtThirtyPixels) {
    const auto none = [](const QString&) { return 0.0; };
    const TrackLayout three = layoutTrack({"", "", ""}, 300, none);
    // A label that measures 0 still gets a width of 31, which the centres below build on.
    EXPECT_EQ(three.labelWidths, (std::vector<double>{31, 31, 31}));
    // The middle label is held between its neighbours: at most twice the room beside the centre.
    const auto seven = [](const QString& s) { return s.size() * 7.0; };
    const TrackLayout held = layoutTrack({"a very long device name", "a very long network name", "b"}, 300, seven);
    // With a left label of 80 px, say, the middle one could have at most 2 * (150 - 80 - 8) = 124
    // px, the 8 being the gap between them. The left label sets the limit here, since "b" measures
    // only 7 px.
    EXPECT_NEAR(held.labelWidths[1], 2 * (150 - held.labelWidths[0] - 8), 1e-9);
    // The outer stops stand half a label width from the edges: 31 / 2 = 15.5.
    EXPECT_DOUBLE_EQ(three.centres[0], 15.5);
    EXPECT_DOUBLE_EQ(three.centres[1], 150);
    EXPECT_DOUBLE_EQ(three.centres[2], 300 - 15.5);
    // A segment starts 15 px to the right of its stop's centre: 15.5 + 15 = 30.5.
    EXPECT_DOUBLE_EQ(three.segments[0].first, 30.5);
    const TrackLayout cramped = layoutTrack({"a long name", "b"}, 50, [](const QString& s) { return s.size() * 7.0; });
    // "a long name" measures 77 px, more than the whole row, yet neither label drops below 30,
    // even though 30 + 30 exceeds the width of 50.
    EXPECT_EQ(cramped.labelWidths, (std::vector<double>{30, 30}));
}

TEST(ConnectionRoute, HyphenatedWordsNeverBreakButASpacedHyphenDoes) {
    const QString joiner(QChar(0x2060));
    EXPECT_EQ(keepHyphenatedWords(QStringLiteral("end-to-end sealed")),
              QStringLiteral("end-") + joiner + QStringLiteral("to-") + joiner + QStringLiteral("end sealed"));
    EXPECT_EQ(keepHyphenatedWords(QStringLiteral("fast - sealed")), QStringLiteral("fast - sealed"));
    // The first hyphen has nothing before it and the second has a space after it, so both stay
    // bare; the underscore counts as a word character, so the third gets its joiner.
    EXPECT_EQ(keepHyphenatedWords(QStringLiteral("-x- a_-b")),
              QStringLiteral("-x- a_-") + joiner + QStringLiteral("b"));
    // Laid out narrow, "end-to-end" stays whole on one line.
    const QFont font(QStringLiteral("DejaVu Sans"), 10);
    QTextLayout layout(keepHyphenatedWords(QStringLiteral("sealed end-to-end")), font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine first = layout.createLine();
    // This width has room for "sealed end-", so without the joiners the line could break after
    // that hyphen. With them the only break left is the space after "sealed".
    first.setLineWidth(QFontMetricsF(font).horizontalAdvance(QStringLiteral("sealed end-to")));
    QTextLine second = layout.createLine();
    second.setLineWidth(1000);
    layout.endLayout();
    // textStart counts positions in the text with joiners, so the tail is cut out first and the
    // joiners are removed afterwards.
    EXPECT_EQ(layout.text().mid(second.textStart()).remove(joiner), QStringLiteral("end-to-end"));
}

}  // namespace
}  // namespace vorblen
