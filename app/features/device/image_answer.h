// Pictures in the conversation: a generated image reply with its actions, one picture that sizes
// itself from its PNG header before it is decoded, the full-screen viewer with pan and zoom, the
// save into the picture gallery, and the program's one cache of thumbnails. Pixels are decoded on
// Qt's thread pool from copies, under Qt's allocation limit; a text that is no picture shows an
// empty box of the usual width. Main thread.
#pragma once

#include <QAbstractButton>
#include <QCoroTask>
#include <QImage>
#include <QPointer>
#include <QSize>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/conversation_record.h"

namespace vorblen {

// The width and height of a PNG's IHDR chunk; none for other bytes, a 0 or a side above 16384.
std::optional<QSize> pngSize(const QByteArray& bytes);
// The shared-element tag of picture `index` of a reply: its time in microseconds, "-", the index.
QString imageTag(const ChatTime& at, int index);
// Strict standard base64; empty when the text is not.
QByteArray base64Bytes(const QString& text);
// "png", "jpg" or "webp" by the bytes' signature; empty for anything else.
QString pictureExtension(const QByteArray& bytes);
// The picture at `pixelWidth` pixels wide (never enlarged; 0: its own size); null when the bytes
// are no picture or would go over the allocation limit. Safe on any thread.
QImage decodePicture(const QByteArray& bytes, int pixelWidth);
// Writes "Vorblen-<ms>.<ext>" into the folder, made when missing, never over an existing file: a
// clash adds "-2", "-3"... The path written, or none (no picture, or the folder refuses).
std::optional<QString> writeGalleryPicture(const QString& folder, const QByteArray& bytes, qint64 msecs);
// Saves the picture into the system's picture folder and, while the context is shown, says how it
// went in a toast. True when saved.
QCoro::Task<bool> saveImageToGallery(QWidget* context, QString base64);

// One picture decoded off the main thread; `ready` once it has (a failure gives a null image).
class PictureSource : public QObject {
    Q_OBJECT
public:
    PictureSource(QString base64, int pixelWidth);
    // Starts the decode; once.
    void load();
    bool done() const { return m_done; }
    const QImage& image() const { return m_image; }

signals:
    void ready();

private:
    QString m_base64;
    int m_pixelWidth;
    bool m_started = false;
    bool m_done = false;
    QImage m_image;
};

// The thumbnail of a base64 picture at a logical width, from the cache of the 64 most recently used.
std::shared_ptr<PictureSource> base64Thumbnail(const QWidget* context, const QString& base64, double logicalWidth);
// The cache's keys, least recently used first.
QStringList thumbnailKeys();

// One picture with rounded corners of 16 and a 1 px border, at most maxWidth wide. With `full` it
// decodes at the picture's own size (the viewer). A click opens what the owner connects.
class ChatImage : public QAbstractButton {
    Q_OBJECT
public:
    ChatImage(const QString& base64, QString tag, int maxWidth, QWidget* parent, bool full = false);

    // Decodes again only for another text.
    void setBase64(const QString& base64);
    const QString& base64() const { return m_base64; }
    const QString& tag() const { return m_tag; }
    // Width over height from the PNG header, known before the decode.
    std::optional<double> aspect() const { return m_aspect; }
    bool decoded() const { return m_source && m_source->done(); }
    QImage picture() const { return m_source ? m_source->image() : QImage(); }
    int decodes() const { return m_decodes; }

signals:
    void pictureReady();

public:
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<double> shownAspect() const;

    QString m_base64;
    QString m_tag;
    int m_maxWidth;
    bool m_full;
    std::optional<double> m_aspect;
    std::unique_ptr<PictureSource> m_source;
    int m_decodes = 0;
};

// A generated image reply: its pictures, then the note, save, regenerate and fork.
class ImageAnswer : public QWidget {
    Q_OBJECT
public:
    ImageAnswer(const ChatMessage& message, std::function<void()> onRegenerate, std::function<void()> onFork,
                QWidget* parent);
    QList<ChatImage*> images() const { return m_images; }

private:
    QList<ChatImage*> m_images;
};

// The picture alone on black, panned by dragging and zoomed by the wheel (1 to 8 times the fitted size).
class PanZoomView : public QWidget {
    Q_OBJECT
public:
    PanZoomView(ChatImage* image, QWidget* parent);
    double zoom() const { return m_zoom; }
    QPointF offset() const { return m_offset; }
    void zoomBy(double factor, QPointF at);
    void panBy(QPointF delta);
    void reset();

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QRectF fitted() const;
    void clamp();

    ChatImage* m_image;
    double m_zoom = 1;
    QPointF m_offset;
    QPointF m_last;
};

// A full page: a black bar with back and "Save to gallery" over the picture.
class ImageViewerPage : public QWidget {
    Q_OBJECT
public:
    ImageViewerPage(QString base64, QString tag, QWidget* parent);
    PanZoomView* view() const { return m_view; }

private:
    QString m_base64;
    PanZoomView* m_view;
};

}  // namespace vorblen
