// The kit's icons: our own SVG drawings (24-unit grid, black ink, white for cut-outs) in the
// program's resources, drawn in any colour at any size. Screens with icons of their own add them
// to the enumeration and the resources. Main thread (QSvgRenderer is not shared across threads).
#pragma once

#include <QColor>
#include <QPixmap>
#include <QRectF>

class QPainter;

namespace vorblen {

enum class AppIcon {
    none,
    checkCircle,
    check,
    info,
    error,
    warning,
    lock,
    smartphone,
    computer,
    globe,
    house,
    chevronRight,
    chevronDown,
    chevronUp,
    arrowBack,
    arrowDropDown,
    arrowDropUp,
    copy,
    close,
    key,
    help,
    refresh,
    more,
    remove,
    edit,
    settings,
    // The host pages'.
    chat,
    memory,
    devices,
    link,
    add,
    settingsFilled,
    search,
    folder,
    // The side pane's.
    terminal,
    arrowForward,
    // The chat's answers'.
    play,
    image,
    fork,
    thinking,
    // The tool steps' and approvals'.
    document,
    book,
    extension,
    build,
    plug,
    compress,
    searchList,
    globeSearch,
    // The privacy pages'.
    shield,
    shieldCheck,
    lockOpen,
    block,
    // The conversation's welcome, pictures and attachments.
    bolt,
    people,
    download,
    brush,
    checklist,
    table,
    code,
    slides,
    // The emergency passwords page's.
    deleteForever,
    masks,
};

// The icon in the colour, px logical pixels square, at the device-pixel ratio. None: a null pixmap.
QPixmap appIcon(AppIcon icon, const QColor& color, qreal px, qreal devicePixelRatio = 1.0);

// Draws the icon into the square centred in the rectangle (fractional sizes kept).
void paintAppIcon(QPainter& painter, AppIcon icon, const QRectF& rect, const QColor& color);

}  // namespace vorblen
