/*
 * Turns base64 picture texts into decoded images and shows them in the conversation: a reply with
 * its action row, a single picture box, and a black viewer page with pan and zoom. The text goes
 * through strict base64 decoding and Qt's image reader on a worker; PictureSource hands the image
 * back and signals ready, upon which the widgets measure and paint again. ChatImage reads a PNG's
 * header beforehand, so the layout has its height before any pixels exist. Saving takes the same
 * text but writes its decoded bytes unchanged to a new file.
 */
#include "app/features/device/image_answer.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QStandardPaths>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <cmath>
#include <list>
#include <unordered_map>

#include "app/core/async/detach.h"
#include "app/core/async/worker_task.h"
#include "app/features/device/answer_view.h"
#include "app/features/device/device_pages.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_theme.h"
#include "app/ui/elided_label.h"
#include "app/ui/motion.h"
#include "app/ui/toast.h"

namespace vorblen {

namespace {

constexpr int kMaxPngSide = 16384;
constexpr std::size_t kThumbnails = 64;
constexpr int kReplyWidth = 320;

// The cast keeps a byte of 0x80 or more from spilling sign bits upward. Example: 00 00 03 20 gives
// 3 * 256 + 32 = 800. The caller has to make sure that four bytes are there from `at` on.
quint32 bigEndian32(const QByteArray& bytes, int at) {
    quint32 value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<quint8>(bytes.at(at + i));
    return value;
}

// Least recently used first; the map finds an entry's place in the list.
struct ThumbnailCache {
    // List iterators stay valid while other entries move or go, which is what lets the map keep
    // them. Shared ownership lets a holder go on using a source after its entry has been dropped.
    std::list<std::pair<QString, std::shared_ptr<PictureSource>>> order;
    std::unordered_map<QString, decltype(order)::iterator> index;
};

ThumbnailCache& thumbnails() {
    static ThumbnailCache cache;
    return cache;
}

}  // namespace

std::optional<QSize> pngSize(const QByteArray& bytes) {
    static const QByteArray signature("\x89PNG\r\n\x1a\n", 8);
    // The signature takes 8 bytes, the chunk's length and type 8 more; width and height follow at
    // 16 and 20, so 24 bytes are enough.
    if (bytes.size() < 24 || !bytes.startsWith(signature)) return std::nullopt;
    const quint32 width = bigEndian32(bytes, 16);
    const quint32 height = bigEndian32(bytes, 20);
    if (width == 0 || height == 0 || width > kMaxPngSide || height > kMaxPngSide) return std::nullopt;
    return QSize(static_cast<int>(width), static_cast<int>(height));
}

QString imageTag(const ChatTime& at, int index) {
    return QString::number(at.at.toMSecsSinceEpoch() * 1000 + at.micros) + QLatin1Char('-') + QString::number(index);
}

// A wrong character makes the whole decode fail instead of being skipped, so damaged text gives an
// empty array rather than partial bytes.
QByteArray base64Bytes(const QString& text) {
    auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? *decoded : QByteArray();
}

QString pictureExtension(const QByteArray& bytes) {
    if (bytes.startsWith(QByteArray("\x89PNG\r\n\x1a\n", 8))) return QStringLiteral("png");
    if (bytes.startsWith(QByteArray("\xFF\xD8\xFF", 3))) return QStringLiteral("jpg");
    // RIFF also opens other formats, such as WAV, so the type at bytes 8 to 11 decides; bytes 4 to
    // 7 hold a length and are not compared.
    if (bytes.size() >= 12 && bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP") return QStringLiteral("webp");
    return {};
}

QImage decodePicture(const QByteArray& bytes, int pixelWidth) {
    if (bytes.isEmpty()) return {};
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly)) return {};
    // Qt's allocation limit stays as it is: a header claiming a huge picture fails here, unread.
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    // Scaling inside the reader spares a full-size image where the format supports it. qMax keeps
    // a very flat picture at one row: 10000 x 20 at 100 wide would round 0.2 down to 0.
    if (pixelWidth > 0 && size.isValid() && size.width() > pixelWidth) {
        reader.setScaledSize(
            QSize(pixelWidth, qMax(1, qRound(double(size.height()) * pixelWidth / double(size.width())))));
    }
    QImage image;
    if (!reader.read(&image)) return {};
    // The reader scales before it turns the picture. Example: 3000 x 4000 stored sideways, at 640,
    // is read as 640 x 853, turned to 853 x 640 and only here brought to 640 x 480.
    if (pixelWidth > 0 && image.width() > pixelWidth) image = image.scaledToWidth(pixelWidth, Qt::SmoothTransformation);
    return image;
}

std::optional<QString> writeGalleryPicture(const QString& folder, const QByteArray& bytes, qint64 msecs) {
    const QString extension = pictureExtension(bytes);
    if (folder.isEmpty() || extension.isEmpty() || !QDir().mkpath(folder)) return std::nullopt;
    const QString stem = QDir(folder).filePath(QStringLiteral("Vorblen-") + QString::number(msecs));
    // For 1000 ms the names tried are Vorblen-1000.png, Vorblen-1000-2.png and so on up to -999,
    // then it gives up.
    for (int n = 1; n < 1000; ++n) {
        const QString path =
            stem + (n > 1 ? QLatin1Char('-') + QString::number(n) : QString()) + QLatin1Char('.') + extension;
        QFile file(path);
        // NewOnly makes the test for an existing file and its creation one step, so a file that
        // appears in between is not overwritten. A failure with no file there is a real refusal,
        // and another number would not help.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            if (QFileInfo::exists(path)) continue;  // taken: the next number
            return std::nullopt;
        }
        // Writes are buffered, so a full disk may show only at flush(). A file cut short is
        // removed rather than left in the gallery.
        if (file.write(bytes) != bytes.size() || !file.flush()) {
            file.remove();
            return std::nullopt;
        }
        return path;
    }
    return std::nullopt;
}

namespace {

// Not a coroutine: GCC 12 frees a capturing lambda written inside a co_await twice.
QCoro::Task<std::optional<QString>> writeOnWorker(QString base64, QString folder, qint64 msecs) {
    return onWorker([base64 = std::move(base64), folder = std::move(folder), msecs] {
        return writeGalleryPicture(folder, base64Bytes(base64), msecs);
    });
}

}  // namespace

QCoro::Task<bool> saveImageToGallery(QWidget* context, QString base64) {
    // The widget may be destroyed while the write runs, so after the co_await it is reached only
    // through the guard. The result is returned either way.
    QPointer<QWidget> guard(context);
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    const qint64 msecs = QDateTime::currentMSecsSinceEpoch();
    const std::optional<QString> saved = co_await writeOnWorker(std::move(base64), folder, msecs);
    if (guard && guard->isVisible()) {
        const AppLocalizations& l10n = L10nContext::l10n(guard);
        if (saved) {
            showToast(guard, l10n.imageSaved());
        } else {
            showToast(guard, l10n.imageSaveFailed(), AppIcon::error);
        }
    }
    co_return saved.has_value();
}

PictureSource::PictureSource(QString base64, int pixelWidth) : m_base64(std::move(base64)), m_pixelWidth(pixelWidth) {}

void PictureSource::load() {
    if (m_started) return;
    m_started = true;
    // The worker gets copies of the text and width and does not touch this object. With `this` as
    // the context, the result is dropped if the source has been destroyed.
    QCoro::connect(
        onWorker([text = m_base64, width = m_pixelWidth] { return decodePicture(base64Bytes(text), width); }), this,
        [this](QImage image) {
            // The image and the flag are set before ready() goes out, so a slot finds them both. A
            // failed decode gets here too, with a null image.
            m_image = std::move(image);
            m_done = true;
            emit ready();
        });
}

// Only finds or makes the source: the caller has to call load(), and should look at done() first,
// since a shared source may have finished and will not emit ready() again.
std::shared_ptr<PictureSource> base64Thumbnail(const QWidget* context, const QString& base64, double logicalWidth) {
    const int pixels = qRound(logicalWidth * (context ? context->devicePixelRatioF() : 1.0));
    const QString key = QString::number(pixels) + QLatin1Char(':') + QString::number(base64.size()) + QLatin1Char(':') +
                        QString::number(qHash(base64, 0));
    ThumbnailCache& cache = thumbnails();
    if (auto found = cache.index.find(key); found != cache.index.end()) {
        // Moves the entry to the most recent end. splice relinks the node, so the iterator in the
        // map still points to it.
        cache.order.splice(cache.order.end(), cache.order, found->second);
        return found->second->second;
    }
    auto source = std::make_shared<PictureSource>(base64, pixels);
    cache.order.emplace_back(key, source);
    cache.index[key] = std::prev(cache.order.end());
    // The new entry is already in, so at most one is over the limit. The map entry goes first, as
    // its key is read from the node that pop_front() destroys.
    if (cache.order.size() > kThumbnails) {
        cache.index.erase(cache.order.front().first);
        cache.order.pop_front();
    }
    return source;
}

QStringList thumbnailKeys() {
    QStringList keys;
    for (const auto& [key, source] : thumbnails().order) keys << key;
    return keys;
}

// ChatImage

ChatImage::ChatImage(const QString& base64, QString tag, int maxWidth, QWidget* parent, bool full)
    : QAbstractButton(parent), m_tag(std::move(tag)), m_maxWidth(maxWidth), m_full(full) {
    setObjectName(QStringLiteral("chat-image"));
    setAccessibleName(L10nContext::l10n(parent).imageBadge());
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setBase64(base64);
}

void ChatImage::setBase64(const QString& base64) {
    if (m_source && base64 == m_base64) return;
    m_base64 = base64;
    // The old ratio must not outlive its picture. The 64 characters read next are whole groups of
    // four and give 48 bytes, more than the 24 that pngSize() asks for.
    m_aspect.reset();
    // Only the header is read here; the pixels come from the pool.
    if (const std::optional<QSize> size = pngSize(base64Bytes(base64.left(64)))) {
        m_aspect = double(size->width()) / size->height();
    }
    const int pixels = m_full ? 0 : qRound(m_maxWidth * devicePixelRatioF());
    // Replacing the source destroys the old one, so a decode still under way for the former text
    // cannot deliver here.
    m_source = std::make_unique<PictureSource>(base64, pixels);
    ++m_decodes;
    // A picture without a PNG header gets its ratio only now, so the layout has to ask for the
    // height again.
    connect(m_source.get(), &PictureSource::ready, this, [this] {
        updateGeometry();
        update();
        emit pictureReady();
    });
    m_source->load();
    updateGeometry();
}

std::optional<double> ChatImage::shownAspect() const {
    if (m_aspect) return m_aspect;
    const QImage image = picture();
    if (!image.isNull() && image.height() > 0) return double(image.width()) / image.height();
    return std::nullopt;
}

// Example with a limit of 320: a width of 500 counts as 320, a ratio of 2 then gives 160, and no
// ratio gives 240.
int ChatImage::heightForWidth(int width) const {
    const int w = qMin(width, m_maxWidth);
    const std::optional<double> aspect = shownAspect();
    // Without a size yet (or ever): a box of the usual width, three quarters as high.
    return qMax(1, qRound(w / (aspect ? *aspect : 4.0 / 3.0)));
}

QSize ChatImage::sizeHint() const {
    return {m_maxWidth, heightForWidth(m_maxWidth)};
}

void ChatImage::paintEvent(QPaintEvent*) {
    const AppTheme& theme = appThemeOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const int w = qMin(width(), m_maxWidth);
    // The half-pixel inset puts the 1 px border on pixel centres, so it is sharp and stays inside
    // the widget: 320 x 160 gives a box from 0.5 to 319.5 and 0.5 to 159.5.
    const QRectF box(0.5, 0.5, w - 1, qMin(height(), heightForWidth(w)) - 1);
    QPainterPath path;
    path.addRoundedRect(box, 16, 16);
    painter.fillPath(path, theme.scheme.surfaceContainer);
    const QImage image = picture();
    if (!image.isNull()) {
        painter.save();
        painter.setClipPath(path);
        // Cover the box: the picture keeps its proportions and the overflow is cut.
        const QSizeF scaled = QSizeF(image.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
        const QRectF target(box.center() - QPointF(scaled.width() / 2, scaled.height() / 2), scaled);
        painter.drawImage(target, image);
        painter.restore();
    }
    painter.setPen(QPen(hasFocus() ? theme.scheme.primary : theme.colors.line, hasFocus() ? 2 : 1));
    painter.drawPath(path);
}

// ImageAnswer

ImageAnswer::ImageAnswer(const ChatMessage& message, std::function<void()> onRegenerate, std::function<void()> onFork,
                         QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("image-answer"));
    const AppTheme& theme = appThemeOf(parent);
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    setAccessibleName(message.note.value_or(l10n.imageBadge()));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 16, 48, 0);
    column->setSpacing(6);
    for (int i = 0; i < message.images.size(); ++i) {
        auto* image = new ChatImage(message.images.at(i), imageTag(message.at, i), kReplyWidth, this);
        image->setObjectName(QStringLiteral("chat-image-%1").arg(i));
        m_images << image;
        QPointer<ChatImage> guard(image);
        connect(image, &QAbstractButton::clicked, this, [this, guard] {
            if (guard) pushPage(this, new ImageViewerPage(guard->base64(), guard->tag(), this));
        });
        column->addWidget(new PressScale(image, this), 0, Qt::AlignLeft);
    }
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    if (message.note) {
        auto* note = new ElidedLabel(*message.note, this);
        note->setToolTip(*message.note);
        note->setObjectName(QStringLiteral("image-note"));
        note->setFont(theme.fontFor(theme.text.labelSmall));
        QPalette palette = note->palette();
        palette.setColor(QPalette::WindowText, theme.colors.muted);
        note->setPalette(palette);
        row->addWidget(note, 1);
    } else {
        row->addStretch(1);
    }
    // This button saves the first picture; any further one can be saved from its viewer page.
    if (!message.images.isEmpty()) {
        QPointer<ImageAnswer> self(this);
        auto* save = new MiniAction(
            AppIcon::download, l10n.saveImage(),
            [self, first = message.images.first()] {
                if (self) detach(saveImageToGallery(self, first), QStringLiteral("save image"));
            },
            this);
        save->setObjectName(QStringLiteral("save-image"));
        row->addWidget(save);
    }
    if (onRegenerate) {
        auto* regenerate = new MiniAction(AppIcon::refresh, l10n.regenerate(), onRegenerate, this);
        regenerate->setObjectName(QStringLiteral("regenerate-image"));
        row->addWidget(regenerate);
    }
    auto* fork = new MiniAction(AppIcon::fork, l10n.forkFromHere(), onFork, this);
    fork->setObjectName(QStringLiteral("fork-image"));
    row->addWidget(fork);
    // The row is as wide as the pictures, so the note ends where they end.
    auto* rowBox = new QWidget(this);
    rowBox->setLayout(row);
    if (message.images.isEmpty()) {
        column->addWidget(rowBox, 0, Qt::AlignLeft);
    } else {
        rowBox->setMaximumWidth(kReplyWidth);
        column->addWidget(rowBox);
    }
}

// PanZoomView

PanZoomView::PanZoomView(ChatImage* image, QWidget* parent) : QWidget(parent), m_image(image) {
    setObjectName(QStringLiteral("image-view"));
    setAccessibleName(image->accessibleName());
    image->setParent(this);
    image->hide();  // holds the picture and its tag; the view draws it
    connect(image, &ChatImage::pictureReady, this, qOverload<>(&QWidget::update));
    setCursor(Qt::OpenHandCursor);
}

// Example: 2000 x 1000 in a view of 800 x 600 gives 800 x 400 at (0, 100). A picture smaller than
// the view is enlarged to fit. Without a picture the rectangle is empty, and clamp() then allows
// no offset.
QRectF PanZoomView::fitted() const {
    const QImage image = m_image->picture();
    if (image.isNull()) return {};
    const QSizeF size = QSizeF(image.size()).scaled(QSizeF(this->size()), Qt::KeepAspectRatio);
    return {QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size};
}

void PanZoomView::zoomBy(double factor, QPointF at) {
    const double before = m_zoom;
    m_zoom = qBound(1.0, m_zoom * factor, 8.0);
    // The point under the pointer stays where it is.
    const QPointF centre(width() / 2.0, height() / 2.0);
    // Taken from the bounded zoom, not from factor: at a limit it is 1 and the offset stays put.
    const double ratio = m_zoom / before;
    // Example: from zoom 1 to 2 with no offset and the pointer 100 right of the centre, (0 - 100)
    // * 2 + 100 = -100. The point is now 200 from the picture's centre, which itself moved 100
    // left, so it is still under the pointer. clamp() may shift it near an edge.
    m_offset = (m_offset - (at - centre)) * ratio + (at - centre);
    clamp();
    update();
}

void PanZoomView::panBy(QPointF delta) {
    m_offset += delta;
    clamp();
    update();
}

void PanZoomView::reset() {
    m_zoom = 1;
    m_offset = {};
    update();
}

// The picture may not leave the view further than its own overhang.
void PanZoomView::clamp() {
    const QRectF fit = fitted();
    // Half the overhang on each side: 800 wide at zoom 2 in a view of 800 allows 400 either way. A
    // side that fits allows 0 and stays centred; without qMax the bounds would be crossed.
    const double maxX = qMax(0.0, (fit.width() * m_zoom - width()) / 2);
    const double maxY = qMax(0.0, (fit.height() * m_zoom - height()) / 2);
    m_offset = QPointF(qBound(-maxX, m_offset.x(), maxX), qBound(-maxY, m_offset.y(), maxY));
}

void PanZoomView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    const QImage image = m_image->picture();
    if (image.isNull()) return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF fit = fitted();
    const QSizeF size = fit.size() * m_zoom;
    const QPointF centre = QPointF(width() / 2.0, height() / 2.0) + m_offset;
    painter.drawImage(QRectF(centre - QPointF(size.width() / 2, size.height() / 2), size), image);
}

void PanZoomView::wheelEvent(QWheelEvent* event) {
    const double steps = event->angleDelta().y() / 120.0;
    // Steps multiply, so one back undoes one forward: 1.2, then 1 / 1.2. A sideways scroll gives 0
    // steps but is accepted below as well, so it does not go on to the parent.
    if (steps != 0) zoomBy(std::pow(1.2, steps), event->position());
    event->accept();
}

void PanZoomView::mousePressEvent(QMouseEvent* event) {
    m_last = event->position();
    setCursor(Qt::ClosedHandCursor);
}

void PanZoomView::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return;
    panBy(event->position() - m_last);
    // Moves on even where clamp() held the picture, so turning back takes effect at once.
    m_last = event->position();
}

void PanZoomView::mouseDoubleClickEvent(QMouseEvent*) {
    reset();
}

void PanZoomView::resizeEvent(QResizeEvent*) {
    // The fitted size follows the view, so an offset allowed before may now be too large; the zoom
    // is kept.
    clamp();
}

// ImageViewerPage

ImageViewerPage::ImageViewerPage(QString base64, QString tag, QWidget* parent)
    : QWidget(parent), m_base64(std::move(base64)) {
    setObjectName(QStringLiteral("image-viewer"));
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    setAccessibleName(l10n.imageBadge());
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::black);
    setPalette(palette);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("image-viewer-bar"));
    bar->setAccessibleName(l10n.imageBadge());
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 6, 8, 6);
    auto button = [this, bar](AppIcon icon, const QString& tip, const QString& key) {
        auto* b = new QToolButton(bar);
        b->setObjectName(key);
        b->setToolTip(tip);
        b->setAccessibleName(tip);
        b->setAutoRaise(true);
        b->setIconSize(QSize(22, 22));
        b->setIcon(QIcon(appIcon(icon, Qt::white, 22, devicePixelRatioF())));
        return b;
    };
    QToolButton* back = button(AppIcon::arrowBack, l10n.toolkitBack(), QStringLiteral("image-viewer-back"));
    connect(back, &QToolButton::clicked, this, [this] { popPage(this); });
    row->addWidget(back);
    row->addStretch(1);
    QToolButton* save = button(AppIcon::download, l10n.saveImage(), QStringLiteral("save-image"));
    QPointer<ImageViewerPage> self(this);
    connect(save, &QToolButton::clicked, this, [self] {
        if (self) detach(saveImageToGallery(self, self->m_base64), QStringLiteral("save image"));
    });
    row->addWidget(save);
    column->addWidget(bar);
    // Decoded at full size, so zooming in shows the picture's own pixels; the width limit passed
    // has no part in that. The image is made as a child of the page and then taken over by the
    // view.
    m_view = new PanZoomView(new ChatImage(m_base64, std::move(tag), 1 << 20, this, true), this);
    column->addWidget(m_view, 1);
}

}  // namespace vorblen
