/*
 * Drives a small Notifier subclass to check that every replacement of the state emits changed()
 * once, with the new value already readable, even when it equals the old one.
 */
#include "app/core/notifier.h"

#include <QString>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/qt_print.h"

namespace vorblen {
namespace {

struct Counter {
    int count = 0;
    QString label;
    bool operator==(const Counter&) const = default;
};

class CounterController : public Notifier<Counter> {
public:
    CounterController() : Notifier<Counter>(Counter{0, QStringLiteral("start")}) {}
    // state() is a const reference, so a change means building a whole new Counter that carries
    // over the other field.
    void bump() { setState(Counter{state().count + 1, state().label}); }
    void relabel(QString label) { setState(Counter{state().count, std::move(label)}); }
};

TEST(Notifier, AnnouncesEveryReplacementWithTheNewStateInPlace) {
    CounterController controller;
    std::vector<Counter> seen;
    // Sender and receiver share a thread, so the lambda runs inside setState and copies the state
    // as it is at that moment.
    QObject::connect(&controller, &NotifierBase::changed, &controller, [&] { seen.push_back(controller.state()); });
    controller.bump();
    controller.relabel(QStringLiteral("start"));  // equal to the state before: still announced
    controller.relabel(QStringLiteral("done"));
    const std::vector<Counter> expected{
        {1, QStringLiteral("start")}, {1, QStringLiteral("start")}, {1, QStringLiteral("done")}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(controller.state(), (Counter{1, QStringLiteral("done")}));
}

}  // namespace
}  // namespace vorblen
