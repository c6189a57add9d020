/*
 * Draws single-colour icons from SVG resources. appIcon and paintAppIcon both turn a logical size
 * into whole device pixels and have tinted render the SVG at that size and recolour it. tinted
 * gets its renderer from rendererOf, which builds the resource path with resourceOf. Parsed
 * renderers are the one thing kept between calls; each call rasterises again, so a caller that
 * paints often pays for it each time.
 */
#include "app/ui/app_icons.h"

#include <QCache>
#include <QPainter>
#include <QSvgRenderer>
#include <cmath>
#include <memory>

namespace vorblen {

namespace {

// Gives the file's base name, which rendererOf puts into ":/icons/%1.svg". A name here must match
// the resource's name, or the icon comes out blank.
QString resourceOf(AppIcon icon) {
    switch (icon) {
        case AppIcon::none:
            return {};
        case AppIcon::checkCircle:
            return QStringLiteral("check_circle");
        case AppIcon::check:
            return QStringLiteral("check");
        case AppIcon::info:
            return QStringLiteral("info");
        case AppIcon::error:
            return QStringLiteral("error");
        case AppIcon::warning:
            return QStringLiteral("warning");
        case AppIcon::lock:
            return QStringLiteral("lock");
        case AppIcon::smartphone:
            return QStringLiteral("smartphone");
        case AppIcon::computer:
            return QStringLiteral("computer");
        case AppIcon::globe:
            return QStringLiteral("globe");
        case AppIcon::house:
            return QStringLiteral("house");
        case AppIcon::chevronRight:
            return QStringLiteral("chevron_right");
        case AppIcon::chevronDown:
            return QStringLiteral("chevron_down");
        case AppIcon::chevronUp:
            return QStringLiteral("chevron_up");
        case AppIcon::arrowBack:
            return QStringLiteral("arrow_back");
        case AppIcon::arrowDropDown:
            return QStringLiteral("arrow_drop_down");
        case AppIcon::arrowDropUp:
            return QStringLiteral("arrow_drop_up");
        case AppIcon::copy:
            return QStringLiteral("copy");
        case AppIcon::close:
            return QStringLiteral("close");
        case AppIcon::key:
            return QStringLiteral("key");
        case AppIcon::help:
            return QStringLiteral("help");
        case AppIcon::refresh:
            return QStringLiteral("refresh");
        case AppIcon::more:
            return QStringLiteral("more");
        case AppIcon::remove:
            // The names differ here because delete is a C++ keyword and can't be an enumerator.
            return QStringLiteral("delete");
        case AppIcon::edit:
            return QStringLiteral("edit");
        case AppIcon::settings:
            return QStringLiteral("settings");
        case AppIcon::chat:
            return QStringLiteral("chat");
        case AppIcon::memory:
            return QStringLiteral("memory");
        case AppIcon::devices:
            return QStringLiteral("devices");
        case AppIcon::link:
            return QStringLiteral("link");
        case AppIcon::add:
            return QStringLiteral("add");
        case AppIcon::settingsFilled:
            return QStringLiteral("settings_filled");
        case AppIcon::search:
            return QStringLiteral("search");
        case AppIcon::folder:
            return QStringLiteral("folder");
        case AppIcon::terminal:
            return QStringLiteral("terminal");
        case AppIcon::arrowForward:
            return QStringLiteral("arrow_forward");
        case AppIcon::play:
            return QStringLiteral("play");
        case AppIcon::image:
            return QStringLiteral("image");
        case AppIcon::fork:
            return QStringLiteral("fork");
        case AppIcon::thinking:
            return QStringLiteral("thinking");
        case AppIcon::document:
            return QStringLiteral("document");
        case AppIcon::book:
            return QStringLiteral("book");
        case AppIcon::extension:
            return QStringLiteral("extension");
        case AppIcon::build:
            return QStringLiteral("build");
        case AppIcon::plug:
            return QStringLiteral("plug");
        case AppIcon::compress:
            return QStringLiteral("compress");
        case AppIcon::searchList:
            return QStringLiteral("search_list");
        case AppIcon::globeSearch:
            return QStringLiteral("globe_search");
        case AppIcon::shield:
            return QStringLiteral("shield");
        case AppIcon::shieldCheck:
            return QStringLiteral("shield_check");
        case AppIcon::lockOpen:
            return QStringLiteral("lock_open");
        case AppIcon::block:
            return QStringLiteral("block");
        case AppIcon::bolt:
            return QStringLiteral("bolt");
        case AppIcon::people:
            return QStringLiteral("people");
        case AppIcon::download:
            return QStringLiteral("download");
        case AppIcon::brush:
            return QStringLiteral("brush");
        case AppIcon::checklist:
            return QStringLiteral("checklist");
        case AppIcon::table:
            return QStringLiteral("table");
        case AppIcon::code:
            return QStringLiteral("code");
        case AppIcon::slides:
            return QStringLiteral("slides");
        case AppIcon::deleteForever:
            return QStringLiteral("delete_forever");
        case AppIcon::masks:
            return QStringLiteral("masks");
    }
    // Reached by a value outside the enumeration. The switch has no default label, so compilers
    // can warn when a new enumerator has no case.
    return {};
}

// The cache owns the renderers, each at the default cost of 1, so it holds at most 64. A later
// insert may delete the one returned here: use the pointer at once and don't store it.
QSvgRenderer* rendererOf(AppIcon icon) {
    static QCache<int, QSvgRenderer> renderers(64);
    const int id = static_cast<int>(icon);
    if (QSvgRenderer* found = renderers.object(id)) return found;
    auto renderer = std::make_unique<QSvgRenderer>(QStringLiteral(":/icons/%1.svg").arg(resourceOf(icon)));
    // A missing or broken SVG is not cached, so each request for it loads again and gets null.
    if (!renderer->isValid()) return nullptr;
    QSvgRenderer* kept = renderer.get();
    renderers.insert(id, renderer.release());
    return kept;
}

// Black ink becomes the colour; white parts (cut-outs) and transparency stay clear.
QImage tinted(AppIcon icon, const QColor& color, int pixels) {
    // ARGB32 holds colour and alpha separately, not premultiplied. The loop below relies on that
    // when it writes the full colour beside a reduced alpha.
    QImage image(pixels, pixels, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    // Without a renderer the image stays transparent, and the loop below then yields a fully clear
    // image, not an error.
    if (QSvgRenderer* renderer = rendererOf(icon)) {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer->render(&painter, QRectF(0, 0, pixels, pixels));
    }
    for (int y = 0; y < pixels; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < pixels; ++x) {
            const QRgb pixel = line[x];
            // Opacity times darkness. Opaque black gives 255 * 255 / 255 = 255, opaque white gives
            // 0, and a black edge pixel at alpha 128 gives 128, which keeps the antialiasing. The
            // colour's own alpha then scales it: ink 255 with alpha 128 ends at 128.
            const int ink = qAlpha(pixel) * (255 - qGray(pixel)) / 255;
            line[x] = qRgba(color.red(), color.green(), color.blue(), ink * color.alpha() / 255);
        }
    }
    return image;
}

}  // namespace

QPixmap appIcon(AppIcon icon, const QColor& color, qreal px, qreal devicePixelRatio) {
    if (icon == AppIcon::none || px <= 0) return {};
    // Rounds to the nearest whole pixel, halves up: 18 px at ratio 1.25 is 22.5 and becomes 23.
    // The lower bound keeps a tiny icon from becoming an empty image.
    const int pixels = std::max(1, static_cast<int>(std::lround(px * devicePixelRatio)));
    QPixmap pixmap = QPixmap::fromImage(tinted(icon, color, pixels));
    // Tells Qt that the pixels are device pixels; without it a 20 px icon at ratio 2 would be
    // drawn 40 px wide.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

void paintAppIcon(QPainter& painter, AppIcon icon, const QRectF& rect, const QColor& color) {
    if (icon == AppIcon::none) return;
    const qreal side = std::min(rect.width(), rect.height());
    if (side <= 0) return;
    // A painter that is not active has no device, so the ratio falls back to 1.
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QRectF square(rect.center().x() - side / 2, rect.center().y() - side / 2, side, side);
    // Rounds up, so the image has at least as many pixels as its target and is not enlarged by the
    // ratio: 17.5 px at 1.25 is 21.875, rendered at 22 and scaled into the exact square.
    const QImage image = tinted(icon, color, std::max(1, static_cast<int>(std::ceil(side * dpr))));
    const QPainter::RenderHints hints = painter.renderHints();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(square, image);
    painter.setRenderHints(hints);
}

}  // namespace vorblen
