// The program's one top-level window: frameless (the interface draws its own title bar and
// caption buttons), 1280 x 720 at (10, 10), at least 720 x 520 (logical pixels, so a scale factor
// scales them all), resizable at every edge through the window system's own resize, and holding
// the interface's root as its only child. A change of the application's fonts lays it out anew.
//
// Whether a close goes through is the close guard's decision (the window channel's); a close that
// goes through emits closed(), after which the program ends. Main thread.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

namespace vorblen::runner {

class MainWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize kInitialSize{1280, 720};
    static constexpr QSize kMinimumSize{720, 520};
    static constexpr QPoint kOrigin{10, 10};
    // The band along each edge that resizes instead of reaching the content, and how far the
    // corners reach along the top edge (the band a system frame would have there).
    static constexpr int kResizeBand = 8;
    static constexpr int kTopCorner = 16;

    MainWindow();
    ~MainWindow() override;

    // Takes the root as the window's only content.
    void setRoot(QWidget* root);
    QWidget* root() const { return m_root; }
    // Deletes the root now (before the services it uses go).
    void deleteRoot();

    // Answers whether a close may go through; without a guard every close does.
    void setCloseGuard(std::function<bool()> guard) { m_closeGuard = std::move(guard); }

    // The edges a point of the window lies on for resizing; none while maximised or full screen.
    Qt::Edges resizeEdgesAt(QPoint position) const;

Q_SIGNALS:
    void closed();
    void windowStateChanged(Qt::WindowStates oldState);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showResizeCursor(Qt::Edges edges);

    QPointer<QWidget> m_root;
    std::function<bool()> m_closeGuard;
    Qt::Edges m_cursorEdges;
};

}  // namespace vorblen::runner
