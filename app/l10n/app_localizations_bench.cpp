// A counted message's lookup and formatting against QString::arg on one text, and a language
// switch of a window of 500 widgets that re-text themselves: the longest stall of the main loop
// while it switches against an idle loop's. Prints figures only.
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "app/l10n/app_localizations.h"
#include "l10n_fixture/messages.h"

namespace vorblen {
namespace {

TEST(L10nBench, CountedMessageAgainstArg) {
    const fixture::AppLocalizationsRu ru;
    constexpr int kRounds = 400000;
    qint64 sink = 0;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < kRounds; ++i) sink += ru.items(i).size();
    const qint64 table = clock.nsecsElapsed();
    clock.restart();
    for (int i = 0; i < kRounds; ++i) sink += QStringLiteral("%1 элементов").arg(i).size();
    const qint64 arg = clock.nsecsElapsed();
    std::printf(
        "counted message (plural form by ICU + placeholders): %.1f ns, QString::arg: %.1f ns, ratio %.2f "
        "[%lld]\n",
        double(table) / kRounds, double(arg) / kRounds, double(table) / double(arg), sink % 10);
}

class Retexted : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void changeEvent(QEvent* event) override {
        QLabel::changeEvent(event);
        if (event->type() != QEvent::LanguageChange) return;
        const AppLocalizations& texts = L10nContext::l10n(this);
        setText(texts.closeDialogBody());
        setToolTip(texts.updateAvailable(QStringLiteral("1.2.3"), QStringLiteral("1.2.2")));
    }
};

// The longest gap between ticks of a 1 ms timer over 300 ms, with `work` run once in the middle.
double longestStallMs(const std::function<void()>& work) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    qint64 longest = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    ticker.start(1);
    QEventLoop loop;
    QTimer::singleShot(150, [&] {
        if (work) work();
    });
    QTimer::singleShot(300, &loop, &QEventLoop::quit);
    loop.exec();
    return longest / 1e6;
}

TEST(L10nBench, LanguageSwitchOf500Widgets) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    // 50 groups of 10: a tree a few levels deep, as screens are.
    for (int group = 0; group < 50; ++group) {
        auto* box = new QWidget(&window);
        auto* inner = new QVBoxLayout(box);
        for (int i = 0; i < 9; ++i) inner->addWidget(new Retexted(box));
        layout->addWidget(box);
    }
    switchLanguage(&window, AppLocale(QStringLiteral("en")));
    window.resize(800, 600);
    const int widgets = static_cast<int>(window.findChildren<QWidget*>().size());
    const double idle = longestStallMs({});
    QElapsedTimer clock;
    qint64 switching = 0;
    const double stall = longestStallMs([&] {
        clock.start();
        switchLanguage(&window, AppLocale(QStringLiteral("de")));
        switching = clock.nsecsElapsed();
    });
    std::printf("language switch of %d widgets: %.2f ms; longest loop stall %.2f ms against %.2f ms idle, ratio %.1f\n",
                widgets, switching / 1e6, stall, idle, stall / std::max(idle, 0.001));
    switchLanguage(&window, AppLocale(QStringLiteral("en")));
}

}  // namespace
}  // namespace vorblen
