// With VORBLEN_FIRST_PAINT_MARKER set, the process writes "first paint" on standard output when
// the first widget of its window is about to paint, once; a start-up benchmark waits for it.
#pragma once

#include <QApplication>
#include <QEvent>
#include <QObject>
#include <cstdio>

namespace vorblen::runner {

class FirstPaintMarker : public QObject {
public:
    static void installIfAsked() {
        if (qEnvironmentVariableIsSet("VORBLEN_FIRST_PAINT_MARKER"))
            qApp->installEventFilter(new FirstPaintMarker(qApp));
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && watched->isWidgetType()) {
            std::fputs("first paint\n", stdout);
            std::fflush(stdout);
            qApp->removeEventFilter(this);
            deleteLater();
        }
        return false;
    }

private:
    explicit FirstPaintMarker(QObject* parent) : QObject(parent) {}
};

}  // namespace vorblen::runner
