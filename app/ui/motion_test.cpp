// The motion policy on real widgets under the offscreen platform; time moves only by
// setCurrentTime on the components' own animations.
#include "app/ui/motion.h"

#include <QCoreApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace vorblen {
namespace {

TEST(Motion, ForcedFlagZeroesDurationsButNotStatus) {
    QWidget root;
    setMotionScope(&root, true);
    // The child is given no scope of its own, so every reading below has to come from what its
    // parent was told.
    QWidget child(&root);
    EXPECT_TRUE(Motion::reduced(&child));
    EXPECT_EQ(Motion::of(&child, 200ms), 0ms);
    // The second argument zeroes component durations only. The third, left at its default in the
    // first call, is what statusReduced answers to.
    EXPECT_FALSE(Motion::statusReduced(&child));
    EXPECT_FALSE(Motion::sheetMotion(&child).animated);

    // The desktop turns animations off: now the status indicators stop too.
    setMotionScope(&root, true, true);
    EXPECT_TRUE(Motion::statusReduced(&child));
}

TEST(Motion, NoScopeIsNotReduced) {
    QWidget orphan;
    EXPECT_FALSE(Motion::reduced(&orphan));
    EXPECT_FALSE(Motion::statusReduced(&orphan));
    EXPECT_EQ(Motion::of(&orphan, 200ms), 200ms);
    const SheetMotion sheet = Motion::sheetMotion(&orphan);
    EXPECT_TRUE(sheet.animated);
    EXPECT_EQ(sheet.openDuration, 420ms);
    EXPECT_EQ(sheet.closeDuration, 260ms);
    // The tolerance accepts 0.84 to 0.96 at half time, so the sheet must cover most of its way
    // early; a linear curve would give 0.5 and fail.
    EXPECT_NEAR(sheet.openCurve.valueForProgress(0.5), 0.9, 0.06);
}

TEST(Motion, ScopeChangeIsAnnounced) {
    QWidget root;
    QWidget child(&root);
    struct Counter : QObject {
        int seen = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == Motion::changeEvent()) ++seen;
            // Returning false lets the event go on to the child, so counting it does not swallow
            // it.
            return false;
        }
    } counter;
    // Watching the child and not the root shows that the announcement reaches the widgets below
    // the scope.
    child.installEventFilter(&counter);
    setMotionScope(&root, true);
    setMotionScope(&root, true);  // unchanged: no event
    setMotionScope(&root, false);
    // Going to reduced counts one, the repeat none, and going back one, which makes 2.
    EXPECT_EQ(counter.seen, 2);
}

TEST(EntranceFade, ClearThroughItsDelay) {
    QWidget root;
    setMotionScope(&root, false);
    auto* fade = new EntranceFade(new QLabel(QStringLiteral("x")), &root, {.delay = 160ms, .offset = 12});
    QVariantAnimation* animation = fade->animationForTesting();
    ASSERT_NE(animation, nullptr);
    // The delay is part of the one animation: 160 ms of waiting leaves 320 ms of the 480 for the
    // fade itself.
    EXPECT_EQ(animation->duration(), 480);
    // 150 ms is still inside the 160 ms delay, so the label must be fully transparent and still
    // shifted down by its whole 12 px offset.
    animation->setCurrentTime(150);
    EXPECT_EQ(fade->value(), 0);
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(fade->child()->graphicsEffect());
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(effect->opacity(), 0);
    EXPECT_EQ(fade->child()->y(), 12);
    // At 320 ms, 160 of the 320 ms after the delay have passed. A linear fade would stand at
    // exactly 0.5, so the strict bound also asks for a curve that runs ahead of time.
    animation->setCurrentTime(320);
    EXPECT_GT(fade->value(), 0.5);
    EXPECT_LT(fade->value(), 1);
}

TEST(EntranceFade, FinishedNeverReplays) {
    QWidget root;
    setMotionScope(&root, false);
    root.resize(200, 100);
    auto* fade = new EntranceFade(new QLabel(QStringLiteral("x")), &root);
    root.show();
    QVariantAnimation* animation = fade->animationForTesting();
    ASSERT_NE(animation, nullptr);
    EXPECT_EQ(animation->state(), QAbstractAnimation::Running);
    // Moving a running animation to its end stops it within this call, so the checks that follow
    // need no event loop. The animation pointer is not used again, as the fade has let go of it by
    // then.
    animation->setCurrentTime(animation->duration());
    EXPECT_EQ(fade->value(), 1);
    // Ended: nothing left to tick or to paint through.
    EXPECT_EQ(fade->animationForTesting(), nullptr);
    EXPECT_EQ(fade->child()->graphicsEffect(), nullptr);
    // Rebuilt by its parent: a new child, a hide and show, a scope change.
    fade->setChild(new QLabel(QStringLiteral("y")));
    fade->hide();
    fade->show();
    // Reduced and back again announces two changes and ends with motion allowed, so a fade that
    // restarted on either would show an animation or an effect below.
    setMotionScope(&root, true);
    setMotionScope(&root, false);
    EXPECT_EQ(fade->animationForTesting(), nullptr);
    EXPECT_EQ(fade->value(), 1);
    EXPECT_EQ(fade->child()->graphicsEffect(), nullptr);
}

TEST(EntranceFade, ReducedMakesNoAnimation) {
    QWidget root;
    setMotionScope(&root, true);
    auto* fade = new EntranceFade(new QLabel(QStringLiteral("x")), &root, {.delay = 80ms});
    EXPECT_EQ(fade->animationForTesting(), nullptr);
    EXPECT_EQ(fade->value(), 1);
    EXPECT_EQ(fade->child()->graphicsEffect(), nullptr);
    // Searches the children too, so that an idle animation the accessor does not report would
    // still be found.
    EXPECT_EQ(fade->findChildren<QAbstractAnimation*>().size(), 0);
}

TEST(PressScale, CancelledPointerReturnsToOne) {
    QWidget root;
    setMotionScope(&root, false);
    root.resize(200, 100);
    auto* button = new QPushButton(QStringLiteral("Press"));
    auto* press = new PressScale(button, &root);
    press->resize(120, 40);
    root.show();
    QVariantAnimation* animation = press->animationForTesting();
    ASSERT_NE(animation, nullptr);

    QMouseEvent down(QEvent::MouseButtonPress, QPointF(10, 10), QPointF(10, 10), Qt::LeftButton, Qt::LeftButton,
                     Qt::NoModifier);
    // The events go straight to the button, not to the wrapper, so PressScale has to notice what
    // happens to its child.
    QCoreApplication::sendEvent(button, &down);
    EXPECT_TRUE(press->pressed());
    animation->setCurrentTime(animation->duration());
    EXPECT_NEAR(press->currentScale(), 0.97, 1e-9);

    // The pointer is cancelled: the grab goes elsewhere.
    QEvent ungrab(QEvent::UngrabMouse);
    // No release is ever sent. The end of the grab alone must clear the pressed state, or the
    // button would stay shrunken.
    QCoreApplication::sendEvent(button, &ungrab);
    EXPECT_FALSE(press->pressed());
    // The animation that shrank the button also brings it back, so the pointer taken before the
    // press must still be valid here.
    animation->setCurrentTime(animation->duration());
    EXPECT_NEAR(press->currentScale(), 1.0, 1e-9);
}

TEST(PressScale, ReducedListensToNothing) {
    QWidget root;
    setMotionScope(&root, true);
    auto* button = new QPushButton(QStringLiteral("Press"));
    auto* press = new PressScale(button, &root);
    EXPECT_EQ(press->animationForTesting(), nullptr);
    EXPECT_EQ(button->graphicsEffect(), nullptr);
    QMouseEvent down(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(button, &down);
    EXPECT_FALSE(press->pressed());
}

TEST(FadeSizeSwitcher, NewKeyFadesAndTheHeightFollows) {
    QWidget root;
    setMotionScope(&root, false);
    root.resize(300, 300);
    auto* switcher = new FadeSizeSwitcher(&root);
    auto* small = new QWidget;
    small->setFixedHeight(20);
    switcher->setChild(small, QStringLiteral("a"));
    EXPECT_EQ(switcher->animationForTesting(), nullptr);  // nothing to switch from
    EXPECT_EQ(switcher->sizeHint().height(), 20);

    // Tracks the outgoing child through its deletion, which the plain pointer could not show.
    QPointer<QWidget> old = small;
    auto* tall = new QWidget;
    tall->setFixedHeight(100);
    switcher->setChild(tall, QStringLiteral("b"));
    QVariantAnimation* animation = switcher->animationForTesting();
    ASSERT_NE(animation, nullptr);
    animation->setCurrentTime(160);
    // Strictly between 20 and 100: the height has to move through the switch and not jump at
    // either end.
    const int midway = switcher->sizeHint().height();
    EXPECT_GT(midway, 20);
    EXPECT_LT(midway, 100);
    // The old child must outlive the call that replaced it, because it is still fading out.
    ASSERT_TRUE(old);
    animation->setCurrentTime(animation->duration());
    EXPECT_EQ(switcher->sizeHint().height(), 100);
    // No events are processed in between, so the old child has to be deleted directly when the
    // animation ends; a deferred delete would leave it alive here.
    EXPECT_FALSE(old);  // gone once its fade ended
    EXPECT_EQ(switcher->child(), tall);
}

TEST(FadeSizeSwitcher, InALayoutItIsAsTallAsItsWrappingChildAtTheWidthItGets) {
    QWidget root;
    // Reduced, so the height is not caught halfway through an animation when it is compared.
    setMotionScope(&root, true);
    auto* column = new QVBoxLayout(&root);
    column->setContentsMargins(0, 0, 0, 0);
    auto* switcher = new FadeSizeSwitcher(&root);
    column->addWidget(switcher);
    // Takes up the rest of the 900 px. Without it the switcher could be stretched to fill the
    // root, and its height would say nothing about the text.
    column->addStretch(1);
    auto* text = new QLabel(QStringLiteral("a few words that wrap ").repeated(12));
    text->setWordWrap(true);
    switcher->setChild(text, QStringLiteral("a"));
    // Narrow first and wide second, so the height must also shrink again when the text needs fewer
    // lines.
    for (const int width : {140, 600}) {
        SCOPED_TRACE(width);
        root.resize(width, 900);
        root.show();
        // Layout requests are posted events and handling one can post another, so a single pass
        // may not settle the heights.
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
        ASSERT_EQ(switcher->width(), width);
        EXPECT_EQ(switcher->height(), text->heightForWidth(width));
        EXPECT_EQ(text->height(), switcher->height());
    }
}

TEST(FadeSizeSwitcher, ReducedSwapsAtOnce) {
    QWidget root;
    setMotionScope(&root, true);
    auto* switcher = new FadeSizeSwitcher(&root);
    QPointer<QWidget> first = new QWidget;
    switcher->setChild(first, QStringLiteral("a"));
    switcher->setChild(new QWidget, QStringLiteral("b"));
    // Checked without running any events: the replaced child goes inside setChild itself.
    EXPECT_FALSE(first);
    EXPECT_EQ(switcher->animationForTesting(), nullptr);
}

TEST(Motion, ResizeIsTheBareChildWhenReduced) {
    QWidget root;
    setMotionScope(&root, true);
    auto* child = new QLabel(QStringLiteral("x"));
    EXPECT_EQ(Motion::resize(&root, child), child);
    // Deleted by hand, since no box was made that would take it along, unlike the second label,
    // which goes with its box.
    delete child;
    QWidget free;
    auto* other = new QLabel(QStringLiteral("y"));
    QWidget* box = Motion::resize(&free, other);
    EXPECT_NE(box, other);
    EXPECT_EQ(other->parentWidget(), box);
    delete box;
}

TEST(Motion, ResizeTakesWhatChangedUnseenAtOnceAndAnimatesWhatChangesInView) {
    QWidget root;
    setMotionScope(&root, false);
    root.resize(300, 300);
    auto* column = new QVBoxLayout(&root);
    auto* child = new QWidget;
    auto* inside = new QVBoxLayout(child);
    inside->setContentsMargins(0, 0, 0, 0);
    auto* part = new QWidget;
    part->setFixedHeight(20);
    inside->addWidget(part);
    QWidget* box = Motion::resize(&root, child);
    column->addWidget(box);
    column->addStretch(1);
    // Grows from 20 to 60 while the root is still hidden. The box must take the 60 outright, with
    // its animation present but not running once shown.
    part->setFixedHeight(60);
    QCoreApplication::processEvents();
    root.show();
    QCoreApplication::processEvents();
    auto* animation = box->findChild<QVariantAnimation*>();
    ASSERT_NE(animation, nullptr);
    EXPECT_NE(animation->state(), QAbstractAnimation::Running);
    EXPECT_EQ(box->sizeHint().height(), 60);

    part->setFixedHeight(100);
    // The new height arrives through a posted layout request, so the animation can only have
    // started after this.
    QCoreApplication::processEvents();
    ASSERT_EQ(animation->state(), QAbstractAnimation::Running);
    // Half time must give a height strictly between 60 and 100, which rules out a jump to either
    // value.
    animation->setCurrentTime(animation->duration() / 2);
    EXPECT_GT(box->sizeHint().height(), 60);
    EXPECT_LT(box->sizeHint().height(), 100);
    animation->setCurrentTime(animation->duration());
    EXPECT_EQ(box->sizeHint().height(), 100);
}

}  // namespace
}  // namespace vorblen
