// Shows one family of the kit's gallery to look at:
// vorblen_ui_gallery --family controls --theme dark --locale ja --state ""
#include <QApplication>
#include <QCommandLineParser>
#include <QWidget>
#include <cstdio>
#include <memory>

#include "tests/ui/gallery.h"

// Parses the options, builds the chosen family and runs the event loop until it quits, returning
// its exit code, or 2 for an unknown family.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("family"), QStringLiteral("controls or type"), QStringLiteral("family"),
                      QStringLiteral("controls")});
    parser.addOption(
        {QStringLiteral("theme"), QStringLiteral("light or dark"), QStringLiteral("theme"), QStringLiteral("light")});
    parser.addOption(
        {QStringLiteral("locale"), QStringLiteral("a language tag"), QStringLiteral("locale"), QStringLiteral("en")});
    parser.addOption({QStringLiteral("state"), QStringLiteral("a case of the family"), QStringLiteral("state")});
    parser.process(app);
    // Only the exact word dark gives the dark theme; any other value, a misspelling included,
    // falls back to light.
    const vorblen::Brightness brightness = parser.value(QStringLiteral("theme")) == QLatin1String("dark")
                                               ? vorblen::Brightness::dark
                                               : vorblen::Brightness::light;
    // Declared after app, so the widgets are destroyed before the application object they need.
    std::unique_ptr<QWidget> root(vorblen::gallery::buildFamily(parser.value(QStringLiteral("family")), brightness,
                                                                parser.value(QStringLiteral("locale")),
                                                                parser.value(QStringLiteral("state"))));
    if (!root) {
        std::fprintf(stderr, "unknown family; one of: %s\n",
                     qPrintable(vorblen::gallery::families().join(QStringLiteral(", "))));
        return 2;
    }
    root->show();
    std::printf("gallery shown\n");
    // Piped output is buffered and exec blocks while the window is open, so without the flush a
    // reading process would not see the line in time.
    std::fflush(stdout);
    return app.exec();
}
