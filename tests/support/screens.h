// Screenshot tests. useXvfb, a before-application step, puts the test on an X server of its own
// (or on the display named by VORBLEN_SCREENS_DISPLAY) with fonts limited to DejaVu and Noto CJK
// at 96 DPI, so that pictures are the same on every machine. expectLooksLike grabs a widget as
// the X server shows it and compares it with tests/screens/<name>.png: a pixel differs when a
// channel is off by more than 16/255, and the picture fails on another size or on more than 0.5 %
// of differing pixels. Every picture taken goes to $VORBLEN_SCREENS_OUT (default
// <build>/screens-out) with an index.md, a mismatch also as <name>-diff.png. VORBLEN_UPDATE_SCREENS=1
// rewrites the references instead (never in CI: a person looks at them first). Names are
// <family>[-<case>]-<light|dark>[@2x]; an @2x picture is rendered at device-pixel ratio 2.
#pragma once

#include <QImage>
#include <QString>

class QWidget;

namespace vorblen::test {

void useXvfb();

void expectLooksLike(QWidget* widget, const QString& name);

// Only takes the picture into $VORBLEN_SCREENS_OUT, for a step whose contents differ on every run.
void recordScreen(QWidget* widget, const QString& name);
void recordScreen(const QImage& picture, const QString& name);

// The comparison itself: empty when the pictures match, else why not.
QString compareScreens(const QImage& actual, const QImage& reference, QImage* difference = nullptr);

// Every focusable or keyed widget below root that is shown has an accessible name and a real role
// (the page engine's surface is named by its page), and Tab moves through the focusable ones in
// reading order.
void expectAccessible(QWidget* root);

// The texts of the toast shown over the context, joined by spaces; empty without one.
QString shownToastText(QWidget* context);

}  // namespace vorblen::test
