/*
 * Takes pictures of Qt widgets on an X server, compares them with stored references, and checks
 * accessible names, roles and Tab order. useXvfb comes first, before the QApplication, because it
 * hands over the display, scaling and fonts through environment variables. expectLooksLike passes
 * the picture from takePicture to compareScreens, and each outcome adds a row to index.md in the
 * output folder. The pid of the started server is the state that calls share.
 */
#include "tests/support/screens.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/ui/toast.h"
#include "tests/support/qt_loop.h"

namespace vorblen::test {

namespace {

using namespace std::chrono_literals;

// Compared with >, so a channel off by exactly 16 still matches and one off by 17 makes the pixel
// differ.
constexpr int kChannelTolerance = 16;
// Compared with <=: of the 20000 pixels in a 200 x 100 picture, 100 may differ and 101 fail.
constexpr double kDifferingShare = 0.005;

// Zero while no server was started here, which includes running on the display that
// VORBLEN_SCREENS_DISPLAY names.
pid_t g_xvfb = 0;

// Registered with atexit once the server is up. The waitpid holds the exit back until the server
// has ended and leaves no zombie.
void endXvfb() {
    if (g_xvfb > 0) {
        kill(g_xvfb, SIGTERM);
        waitpid(g_xvfb, nullptr, 0);
        g_xvfb = 0;
    }
}

// Returns the path of a fontconfig file in a fresh temporary folder, or an empty string on
// failure, in which case the caller leaves FONTCONFIG_FILE alone. The cache goes into the same
// folder, apart from the user's own. mkdtemp fills in the X's in place, so the template has to be
// a writable array.
std::string fontConfig() {
    char dir[] = "/tmp/vorblen-screens-fonts-XXXXXX";
    if (!mkdtemp(dir)) return {};
    const std::string path = std::string(dir) + "/fonts.conf";
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) return {};
    std::fprintf(file,
                 "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
                 "  <dir>/usr/share/fonts/truetype/dejavu</dir>\n"
                 "  <dir>/usr/share/fonts/opentype/noto</dir>\n"
                 "  <cachedir>%s/cache</cachedir>\n"
                 "  <selectfont><rejectfont><glob>*Serif*</glob></rejectfont></selectfont>\n"
                 "  <match target=\"font\">\n"
                 "    <edit name=\"antialias\" mode=\"assign\"><bool>true</bool></edit>\n"
                 "    <edit name=\"hinting\" mode=\"assign\"><bool>true</bool></edit>\n"
                 "    <edit name=\"hintstyle\" mode=\"assign\"><const>hintslight</const></edit>\n"
                 "    <edit name=\"rgba\" mode=\"assign\"><const>none</const></edit>\n"
                 "  </match>\n"
                 "  <alias><family>sans-serif</family><prefer><family>DejaVu Sans</family></prefer></alias>\n"
                 "  <alias><family>monospace</family><prefer><family>DejaVu Sans Mono</family></prefer></alias>\n"
                 "</fontconfig>\n",
                 dir);
    std::fclose(file);
    return path;
}

// Its own X server: the display number comes back on a pipe (-displayfd), and it dies with us.
bool startXvfb() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        // The death signal setting survives the exec, so the server gets SIGTERM even when the
        // test program crashes and its atexit handlers never run.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(fds[0]);
        // The write end stays open across the exec because pipe() sets no close-on-exec flag; the
        // server is told its number and writes the display there.
        const std::string fd = std::to_string(fds[1]);
        const int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
        }
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "2000x1400x24", "-dpi",
               "96", "-nocursor", static_cast<char*>(nullptr));
        // Reached only when the exec failed. _exit skips the atexit handlers and stdio buffers
        // that the fork copied from the test program.
        _exit(127);
    }
    // Without this close the parent would itself hold a write end, and the read loop below would
    // never see end of file if the child died.
    close(fds[1]);
    std::string display;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') display += c;
    close(fds[0]);
    // End of file without a number means the server did not come up; the child is reaped before
    // reporting that.
    if (display.empty()) {
        waitpid(child, nullptr, 0);
        return false;
    }
    g_xvfb = child;
    std::atexit(endXvfb);
    setenv("DISPLAY", (":" + display).c_str(), 1);
    return true;
}

QString outputDir() {
    const QByteArray out = qgetenv("VORBLEN_SCREENS_OUT");
    return out.isEmpty() ? QStringLiteral(VORBLEN_SCREENS_BUILD_DIR) : QString::fromLocal8Bit(out);
}

QString referencePath(const QString& name) {
    return QStringLiteral(VORBLEN_SCREENS_SOURCE_DIR "/%1.png").arg(name);
}

// Appends one table row, so rows from several tests and runs gather in one file. An index that
// cannot be opened is skipped without failing the test.
void addToIndex(const QString& name, const QString& result) {
    QDir().mkpath(outputDir());
    QFile index(outputDir() + QStringLiteral("/index.md"));
    // Has to be asked before the open, which creates the file; the table head is written only
    // once.
    const bool fresh = !index.exists();
    if (!index.open(QIODevice::Append | QIODevice::Text)) return;
    if (fresh) index.write("| picture | result |\n|---|---|\n");
    index.write(QStringLiteral("| ![%1](%1.png) `%1` | %2 |\n").arg(name, result).toUtf8());
}

// The doubled picture is rendered by Qt straight into an image, while the plain one is read back
// from the X server. Both end as RGB32, the format the comparison works in.
QImage takePicture(QWidget* widget, bool doubled) {
    QWidget* window = widget->window();
    if (!window->isVisible()) window->show();
    // Until the window is exposed the server has no contents of it to hand back.
    spinUntil([window] { return window->windowHandle() && window->windowHandle()->isExposed(); }, 10s);
    if (doubled) {
        // Twice the pixels with a device-pixel ratio of 2: a 300 x 200 widget fills a 600 x 400
        // image. The fill is needed because a new QImage starts with undefined pixels.
        QImage image(widget->size() * 2, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(2);
        image.fill(widget->palette().color(QPalette::Window));
        widget->render(&image);
        return image.convertToFormat(QImage::Format_RGB32);
    }
    window->repaint();
    QCoreApplication::processEvents();
    // The grab takes window coordinates, and the widget may be a child somewhere inside its
    // window.
    const QPoint at = widget->mapTo(window, QPoint(0, 0));
    QScreen* screen = window->screen();
    const auto grab = [&] {
        return screen->grabWindow(window->winId(), at.x(), at.y(), widget->width(), widget->height())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    };
    // The server may still be drawing what was sent: read back until two readings agree.
    QImage last = grab();
    // Gives up after 50 rounds and returns the last reading, so a widget that keeps animating
    // cannot hang the test.
    for (int attempt = 0; attempt < 50; ++attempt) {
        QCoreApplication::processEvents();
        QImage next = grab();
        if (next == last) return next;
        last = std::move(next);
    }
    return last;
}

// A stop on the Tab path, with its top left corner in the root's coordinates so that stops under
// different parents can be compared.
struct FocusItem {
    QWidget* widget;
    QPoint at;
};

}  // namespace

// When the server does not start, this returns before any variable is changed, and the test keeps
// the environment it was given.
void useXvfb() {
    // Several files of one test program may ask for it: one server serves them all.
    if (g_xvfb > 0) return;
    // The software GL driver Mesa loads for the X server is unloaded at the end, and what it
    // still holds would then show as leaks of an unknown module: it stays loaded instead.
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
    const QByteArray given = qgetenv("VORBLEN_SCREENS_DISPLAY");
    if (!given.isEmpty()) {
        setenv("DISPLAY", given.constData(), 1);
    } else if (!startXvfb()) {
        std::fprintf(stderr, "screens: Xvfb did not start (Debian package xvfb)\n");
        return;
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // 96 DPI and no scaling make one widget unit one pixel, which the grab's width and height rely
    // on. Scale factors inherited from the desktop are removed for the same reason.
    setenv("QT_FONT_DPI", "96", 1);
    setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
    unsetenv("QT_SCALE_FACTOR");
    unsetenv("QT_SCREEN_SCALE_FACTORS");
    const std::string fonts = fontConfig();
    if (!fonts.empty()) setenv("FONTCONFIG_FILE", fonts.c_str(), 1);
}

// Sizes are checked first, and on a mismatch `difference` is left untouched. Otherwise it is
// filled even when the pictures match.
QString compareScreens(const QImage& actualIn, const QImage& referenceIn, QImage* difference) {
    // RGB32 stores each pixel as one QRgb, which the casts on the scan lines below depend on.
    const QImage actual = actualIn.convertToFormat(QImage::Format_RGB32);
    const QImage reference = referenceIn.convertToFormat(QImage::Format_RGB32);
    if (actual.size() != reference.size()) {
        return QStringLiteral("size %1 x %2, the reference %3 x %4")
            .arg(actual.width())
            .arg(actual.height())
            .arg(reference.width())
            .arg(reference.height());
    }
    QImage diff(actual.size(), QImage::Format_RGB32);
    qint64 differing = 0;
    for (int y = 0; y < actual.height(); ++y) {
        const auto* a = reinterpret_cast<const QRgb*>(actual.constScanLine(y));
        const auto* r = reinterpret_cast<const QRgb*>(reference.constScanLine(y));
        auto* d = reinterpret_cast<QRgb*>(diff.scanLine(y));
        for (int x = 0; x < actual.width(); ++x) {
            const bool differs = qAbs(qRed(a[x]) - qRed(r[x])) > kChannelTolerance ||
                                 qAbs(qGreen(a[x]) - qGreen(r[x])) > kChannelTolerance ||
                                 qAbs(qBlue(a[x]) - qBlue(r[x])) > kChannelTolerance;
            if (differs) ++differing;
            // A faded copy of the reference on which red stands out: black becomes 160 and white
            // 255 / 4 + 160 = 223.
            const int grey = qGray(r[x]) / 4 + 160;
            d[x] = differs ? qRgb(255, 0, 0) : qRgb(grey, grey, grey);
        }
    }
    if (difference) *difference = diff;
    const qint64 total = qint64(actual.width()) * actual.height();
    // The check for zero keeps two empty pictures from dividing by zero; they count as equal.
    if (total == 0 || double(differing) / double(total) <= kDifferingShare) return {};
    return QStringLiteral("%1 of %2 pixels differ (%3 %)")
        .arg(differing)
        .arg(total)
        .arg(100.0 * double(differing) / double(total), 0, 'f', 2);
}

// The name picks the mode: a name ending in @2x gets the doubled rendering.
void expectLooksLike(QWidget* widget, const QString& name) {
    const QImage actual = takePicture(widget, name.endsWith(QLatin1String("@2x")));
    QDir().mkpath(outputDir());
    const QString written = outputDir() + QLatin1Char('/') + name + QStringLiteral(".png");
    // Saved before any comparison, so there is a picture to look at even when the reference is
    // missing.
    actual.save(written);
    const QString reference = referencePath(name);
    if (qEnvironmentVariable("VORBLEN_UPDATE_SCREENS") == QLatin1String("1")) {
        QDir().mkpath(QFileInfo(reference).absolutePath());
        EXPECT_TRUE(actual.save(reference)) << reference.toStdString();
        addToIndex(name, QStringLiteral("reference written"));
        return;
    }
    QImage expected;
    if (!QFile::exists(reference) || !expected.load(reference)) {
        addToIndex(name, QStringLiteral("no reference"));
        ADD_FAILURE() << "no reference " << reference.toStdString() << ": look at " << written.toStdString()
                      << ", then run the test with VORBLEN_UPDATE_SCREENS=1 to write it";
        return;
    }
    QImage difference;
    const QString why = compareScreens(actual, expected, &difference);
    if (why.isEmpty()) {
        addToIndex(name, QStringLiteral("same"));
        return;
    }
    const QString diffPath = outputDir() + QLatin1Char('/') + name + QStringLiteral("-diff.png");
    // Still null after a size mismatch, where no pixels were compared.
    if (!difference.isNull()) difference.save(diffPath);
    addToIndex(name, QStringLiteral("differs: ") + why);
    ADD_FAILURE() << name.toStdString() << " differs from " << reference.toStdString() << ": " << why.toStdString()
                  << "; the picture is " << written.toStdString() << ", the difference " << diffPath.toStdString();
}

// Takes the plain picture whatever the name ends in.
void recordScreen(QWidget* widget, const QString& name) {
    recordScreen(takePicture(widget, false), name);
}

// Fails the test only when the picture cannot be saved; nothing is compared.
void recordScreen(const QImage& picture, const QString& name) {
    QDir().mkpath(outputDir());
    EXPECT_TRUE(picture.save(outputDir() + QLatin1Char('/') + name + QStringLiteral(".png"))) << name.toStdString();
    addToIndex(name, QStringLiteral("recorded"));
}

QString shownToastText(QWidget* context) {
    QWidget* toast = shownToast(context);
    if (!toast) return {};
    QStringList texts;
    for (QLabel* label : toast->findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) texts << label->text();
    }
    return texts.join(QLatin1Char(' '));
}

// Works in two passes: the first checks names and roles and collects the enabled Tab stops, the
// second walks the focus chain and compares neighbours. A widget without an accessible interface
// ends the function at the ASSERT, before the second pass.
void expectAccessible(QWidget* root) {
    QList<QWidget*> focusable;
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        // Visibility is judged relative to the root, so the check also works when the root itself
        // is not shown.
        if (!widget->isVisibleTo(root)) continue;
        const bool tabs = widget->focusPolicy() & Qt::TabFocus;
        // A widget with an object name is checked even if Tab skips it. Names starting with qt_
        // belong to Qt's internal children and do not count.
        const bool keyed = !widget->objectName().isEmpty() && !widget->objectName().startsWith(QLatin1String("qt_"));
        // Disabled widgets still need a name but are no Tab stops. This comes before the page
        // engine is skipped below, so its surface keeps its place in the Tab order.
        if (tabs && widget->isEnabled()) focusable.append(widget);
        if (!tabs && !keyed) continue;
        // The page engine's own surface: the page inside it gives the names and roles.
        if (widget->parentWidget() && widget->parentWidget()->inherits("QWebEngineView")) continue;
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
        ASSERT_NE(face, nullptr) << widget->objectName().toStdString();
        const QString name = face->text(QAccessible::Name);
        EXPECT_FALSE(name.trimmed().isEmpty()) << "no accessible name: " << widget->metaObject()->className() << " \""
                                               << widget->objectName().toStdString() << "\"";
        const QAccessible::Role role = face->role();
        if (tabs) {
            EXPECT_NE(role, QAccessible::NoRole) << widget->objectName().toStdString();
            // Client is the generic role Qt reports for a plain QWidget, so a custom control has
            // to set a real one.
            EXPECT_NE(role, QAccessible::Client) << "no real role: " << widget->metaObject()->className() << " \""
                                                 << widget->objectName().toStdString() << "\"";
        }
    }
    // Tab order: from the first focusable widget along the focus chain, in reading order.
    if (focusable.isEmpty()) return;
    QList<FocusItem> chain;
    // The focus chain of the window, from the root round to it again.
    QWidget* current = root->nextInFocusChain();
    // The chain is a ring through the whole window, so widgets outside the root are passed over.
    // The guard ends the walk if it never comes back to the root.
    for (int guard = 0; guard < 10'000 && current && current != root; ++guard) {
        if (focusable.contains(current) &&
            std::none_of(chain.begin(), chain.end(), [current](const FocusItem& i) { return i.widget == current; })) {
            chain.append({current, current->mapTo(root, QPoint(0, 0))});
        }
        current = current->nextInFocusChain();
    }
    EXPECT_EQ(chain.size(), focusable.size()) << "Tab does not reach every focusable widget";
    for (qsizetype i = 1; i < chain.size(); ++i) {
        const FocusItem& a = chain[i - 1];
        const FocusItem& b = chain[i];
        // Reading order: a later row, or further right on one row. One row: the two overlap by more
        // than half of the shorter one's height (a tall row just under a short button is the next row).
        const int overlap =
            qMin(a.at.y() + a.widget->height(), b.at.y() + b.widget->height()) - qMax(a.at.y(), b.at.y());
        // With a at y 0 and 40 high, and b 20 high, the limit is 10. At y 10 b overlaps by 20 and
        // shares the row; at y 35 it overlaps by 5 and starts the next one. A gap gives a negative
        // overlap.
        const bool sameRow = overlap > qMin(a.widget->height(), b.widget->height()) / 2;
        const bool inOrder = sameRow ? b.at.x() >= a.at.x() : b.at.y() > a.at.y();
        EXPECT_TRUE(inOrder) << "Tab goes from \"" << a.widget->objectName().toStdString() << "\" to \""
                             << b.widget->objectName().toStdString() << "\" against the reading order";
    }
}

}  // namespace vorblen::test
