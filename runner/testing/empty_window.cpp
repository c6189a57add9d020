// The start-up benchmark's baseline: a Qt program that shows an empty window of the program's size.
#include <QApplication>
#include <QWidget>

#include "runner/first_paint_marker.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    vorblen::runner::FirstPaintMarker::installIfAsked();
    QWidget window;
    window.setGeometry(10, 10, 1280, 720);
    window.show();
    return QApplication::exec();
}
