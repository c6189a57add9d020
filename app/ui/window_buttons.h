// The caption buttons of the custom frame: minimise, maximise or restore, close, each 46 x 40,
// driving the window through AppWindow. The middle one follows the window's maximised state; the
// close button takes the usual close path. Main thread.
#pragma once

#include <QAbstractButton>
#include <QWidget>
#include <memory>

namespace vorblen {

class AppScope;
class AppWindow;

enum class CaptionGlyph { minimize, maximize, restore, close };

class CaptionButton : public QAbstractButton {
    Q_OBJECT
public:
    CaptionButton(CaptionGlyph glyph, QWidget* parent);
    void setGlyph(CaptionGlyph glyph);
    CaptionGlyph glyph() const { return m_glyph; }
    QSize sizeHint() const override { return {46, 40}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    CaptionGlyph m_glyph;
};

class WindowButtons : public QWidget {
    Q_OBJECT
public:
    WindowButtons(AppScope& scope, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void render();

    std::shared_ptr<AppWindow> m_window;
    CaptionButton* m_minimize;
    CaptionButton* m_maximize;
    CaptionButton* m_close;
    bool m_refreshed = false;
};

}  // namespace vorblen
