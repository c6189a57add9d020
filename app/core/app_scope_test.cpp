/*
 * Checks how a scope builds, replaces, drops and disposes objects, using small providers whose
 * objects log their own destruction. The screen factory reads the cache and the cache factory
 * reads the store, so one read of the screen gives a known build order. The factories write to a
 * log and a build count that are globals, and the fixture resets both before each test. Two
 * providers that read each other and one that returns nothing cover the failure paths.
 */
#include "app/core/app_scope.h"

#include <QStringList>
#include <memory>

#include <gtest/gtest.h>

#include "tests/support/qt_print.h"

namespace vorblen {
namespace {

// Records its own destruction, so tests see the order of disposal.
struct Service {
    Service(QString name, QStringList* log) : name(std::move(name)), log(log) {}
    ~Service() { log->append(name); }
    QString name;
    QStringList* log;
    // An owning reference: a service the scope has dropped lives on while another service points
    // to it. The destructor body runs before this member is released, so a holder is logged ahead
    // of what it held.
    std::shared_ptr<Service> dependency;
};

QStringList g_disposed;
// Counts runs of the store's own factory and nothing else, so 0 after a read of the store shows
// that an override took its place.
int g_builds = 0;

const Provider<Service> storeProvider{"store", [](AppScope&) {
                                          ++g_builds;
                                          return std::make_shared<Service>(QStringLiteral("store"), &g_disposed);
                                      }};
const Provider<Service> cacheProvider{"cache", [](AppScope& scope) {
                                          auto cache = std::make_shared<Service>(QStringLiteral("cache"), &g_disposed);
                                          // Takes shared ownership, which read() would not give.
                                          // The store is complete and in the build order before
                                          // the cache, because a provider is recorded after its
                                          // factory returns.
                                          cache->dependency = scope.shared(storeProvider);
                                          return cache;
                                      }};
const Provider<Service> screenProvider{"screen", [](AppScope& scope) {
                                           auto screen =
                                               std::make_shared<Service>(QStringLiteral("screen"), &g_disposed);
                                           screen->dependency = scope.shared(cacheProvider);
                                           return screen;
                                       }};
// The same type under a second provider: a separate object.
const Provider<Service> spareStoreProvider{
    "spare store", [](AppScope&) { return std::make_shared<Service>(QStringLiteral("spare"), &g_disposed); }};

// Lets pong's factory name ping ahead of its definition. The factories look at each other's
// provider when they run, not when they are constructed, so the definition order does no harm.
extern const Provider<int> pingProvider;
const Provider<int> pongProvider{"pong",
                                 [](AppScope& scope) { return std::make_shared<int>(scope.read(pingProvider)); }};
const Provider<int> pingProvider{"ping",
                                 [](AppScope& scope) { return std::make_shared<int>(scope.read(pongProvider)); }};
const Provider<int> emptyProvider{"empty", [](AppScope&) { return std::shared_ptr<int>(); }};

class AppScopeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Objects still alive at the end of a test are logged after its last check, so the log can
        // hold names from the test before.
        g_disposed.clear();
        g_builds = 0;
    }
};

TEST_F(AppScopeTest, BuildsEachProviderOnceOnFirstRead) {
    AppScope scope;
    EXPECT_FALSE(scope.isBuilt(storeProvider));
    EXPECT_EQ(g_builds, 0);
    Service& first = scope.read(storeProvider);
    Service& again = scope.read(storeProvider);
    EXPECT_EQ(&first, &again);
    EXPECT_EQ(g_builds, 1);
    // The key is the provider's address, so an equal type does not lead to the same object.
    EXPECT_NE(&scope.read(spareStoreProvider), &first);
}

TEST_F(AppScopeTest, OverridesReplaceTheFactoryUntilFirstRead) {
    AppScope scope;
    auto fake = std::make_shared<Service>(QStringLiteral("fake store"), &g_disposed);
    scope.overrideWithValue(storeProvider, fake);
    // The factory receives the scope, so its read of the store finds the other override: overrides
    // work together.
    scope.overrideWith(cacheProvider, [](AppScope& inner) {
        auto cache = std::make_shared<Service>(QStringLiteral("fake cache"), &g_disposed);
        cache->dependency = inner.shared(storeProvider);
        return cache;
    });
    Service& cache = scope.read(cacheProvider);
    EXPECT_EQ(cache.name, QStringLiteral("fake cache"));
    EXPECT_EQ(cache.dependency, fake);
    EXPECT_EQ(g_builds, 0);
    try {
        // The store counts as read although only the cache's factory asked for it. The check
        // throws before the override table changes, so the fake stays in place.
        scope.overrideWithValue(storeProvider, std::make_shared<Service>(QStringLiteral("late"), &g_disposed));
        ADD_FAILURE() << "an override after the first read was accepted";
    } catch (const StateError& error) {
        EXPECT_TRUE(error.text().startsWith(QStringLiteral("Bad state: "))) << error.what();
    }
    EXPECT_EQ(scope.shared(storeProvider), fake);
}

TEST_F(AppScopeTest, DisposesInReverseBuildOrder) {
    {
        AppScope scope;
        scope.read(screenProvider);  // builds store, then cache, then screen
        scope.read(spareStoreProvider);
        EXPECT_TRUE(g_disposed.isEmpty());
        scope.dispose();
        // Built as store, cache, screen, spare. The scope still holds each dependency when its
        // holder goes, so the names come out one by one in reverse.
        EXPECT_EQ(g_disposed, (QStringList{"spare", "screen", "cache", "store"}));
        EXPECT_THROW(scope.read(storeProvider), StateError);
    }
    EXPECT_EQ(g_disposed.size(), 4);  // the destructor does not dispose twice
}

TEST_F(AppScopeTest, InvalidateDropsOnlyThatObjectAndTheNextReadBuildsAnew) {
    AppScope scope;
    scope.invalidate(storeProvider);  // never built: nothing happens
    scope.read(screenProvider);       // store, cache, screen
    const Service* oldCache = &scope.read(cacheProvider);
    // A weak pointer, because a shared one would keep the screen alive through invalidate and the
    // log would stay empty.
    std::weak_ptr<Service> oldScreen = scope.shared(screenProvider);
    scope.invalidate(screenProvider);
    EXPECT_EQ(g_disposed, QStringList{"screen"});  // released at once: the scope held the only reference
    EXPECT_TRUE(oldScreen.expired());
    EXPECT_FALSE(scope.isBuilt(screenProvider));
    EXPECT_TRUE(scope.isBuilt(cacheProvider));

    const Service& rebuilt = scope.read(screenProvider);
    EXPECT_EQ(rebuilt.dependency.get(), oldCache);  // what it read was kept
    EXPECT_EQ(g_builds, 1);

    // The rebuilt object counts as the newest for disposal.
    scope.read(spareStoreProvider);
    scope.invalidate(cacheProvider);  // the rebuilt screen still holds the old cache
    EXPECT_EQ(g_disposed, QStringList{"screen"});
    // The order is now store, screen, spare, as the cache has left it. Spare goes first; then the
    // screen goes and releases the last reference to the old cache, which is logged before the
    // store that the scope still holds.
    scope.dispose();
    EXPECT_EQ(g_disposed, (QStringList{"screen", "spare", "screen", "cache", "store"}));
}

TEST_F(AppScopeTest, AnOverrideOutlivesInvalidate) {
    AppScope scope;
    int builds = 0;
    scope.overrideWith(storeProvider, [&builds](AppScope&) {
        ++builds;
        return std::make_shared<Service>(QStringLiteral("fake store %1").arg(builds), &g_disposed);
    });
    EXPECT_EQ(scope.read(storeProvider).name, QStringLiteral("fake store 1"));
    scope.invalidate(storeProvider);
    // Invalidate removes the object but not the override, so the same factory runs a second time
    // and builds reaches 2.
    EXPECT_EQ(scope.read(storeProvider).name, QStringLiteral("fake store 2"));
    EXPECT_EQ(g_builds, 0);  // never the provider's own factory

    auto fixed = std::make_shared<Service>(QStringLiteral("fixed"), &g_disposed);
    scope.invalidate(storeProvider);
    scope.overrideWithValue(storeProvider, fixed);  // allowed again once dropped
    scope.invalidate(storeProvider);                // not built yet: no-op
    EXPECT_EQ(scope.shared(storeProvider), fixed);
    scope.invalidate(storeProvider);
    EXPECT_EQ(scope.shared(storeProvider), fixed);  // a value override gives its same value again
    EXPECT_TRUE(g_disposed.contains(QStringLiteral("fake store 2")));
}

TEST_F(AppScopeTest, ACycleIsAStateErrorAndLeavesTheScopeUsable) {
    AppScope scope;
    try {
        scope.read(pingProvider);
        ADD_FAILURE() << "a cycle was built";
    } catch (const StateError& error) {
        // Reading ping marks it as being built, its factory reads pong, and pong's factory reads
        // ping again. That second mark fails, so the message names ping, not pong.
        EXPECT_EQ(error.text(), QStringLiteral("Bad state: Provider depends on itself: ping"));
    }
    EXPECT_FALSE(scope.isBuilt(pingProvider));
    EXPECT_FALSE(scope.isBuilt(pongProvider));
    // Each level erases its own mark while the error passes through, so this read starts over from
    // ping.
    EXPECT_THROW(scope.read(pingProvider), StateError);  // fails the same way again, not "half built"
    EXPECT_EQ(scope.read(storeProvider).name, QStringLiteral("store"));
}

TEST_F(AppScopeTest, AFactoryGivingNothingIsAStateError) {
    AppScope scope;
    // The null check comes before the object is stored, so an empty result is never recorded as
    // built.
    EXPECT_THROW(scope.read(emptyProvider), StateError);
    EXPECT_FALSE(scope.isBuilt(emptyProvider));
}

}  // namespace
}  // namespace vorblen
