/*
 * Pins down how handle ids are numbered, counted, wrapped and borrowed, and when objects die.
 * Tests use tables of their own, so expected ids can be plain literals; one goes through the
 * process-wide tables instead. An object's death is seen through a flag kept outside it, and a
 * deadlock would show as a timed wait that runs out.
 */
#include "vorblen_ffi/handles/handle_table.h"

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "vorblen_ffi/handles/handles.h"

namespace vorblen::ffi {
namespace {

struct Tracked {
    explicit Tracked(bool* destroyed) : destroyed_(destroyed) {}
    ~Tracked() { *destroyed_ = true; }
    bool* destroyed_;
};

struct Other {};

TEST(HandleTable, NumbersEachTypeFromOneAndCountsReferences) {
    // Creates alternate between the two tables: with one shared counter, the first id from other
    // would be 2 instead of 1.
    HandleTable<Tracked> tracked;
    HandleTable<Other> other;
    bool destroyed[2] = {};
    EXPECT_EQ(tracked.create(std::make_shared<Tracked>(&destroyed[0])), 1u);
    EXPECT_EQ(other.create(std::make_shared<Other>()), 1u);
    EXPECT_EQ(tracked.create(std::make_shared<Tracked>(&destroyed[1])), 2u);
    EXPECT_EQ(other.create(std::make_shared<Other>()), 2u);

    tracked.retain(1);
    tracked.retain(1);
    EXPECT_EQ(tracked.count(1), 3);
    tracked.release(1);
    tracked.release(1);
    EXPECT_EQ(tracked.count(1), 1);
    EXPECT_FALSE(destroyed[0]);
    tracked.release(1);
    EXPECT_EQ(tracked.count(1), std::nullopt);
    EXPECT_TRUE(destroyed[0]) << "the last reference drops the object";
    EXPECT_FALSE(destroyed[1]);
    EXPECT_EQ(tracked.create(std::make_shared<Tracked>(&destroyed[0])), 3u) << "ids are not reused at once";
}

// Expects ids from 1, so nothing else in the process may create in these two tables beforehand: a
// release does not set the numbering back.
TEST(HandleTable, TheProcessWideTablesNumberApart) {
    // An empty reference is enough: the tables never look inside their objects.
    EXPECT_EQ(device_connections().create({}), 1u);
    EXPECT_EQ(host_servers().create({}), 1u);
    EXPECT_EQ(device_connections().create({}), 2u);
    for (uint64_t id : {1, 2}) device_connections().release(id);
    host_servers().release(1);
    EXPECT_EQ(device_connections().size(), 0u);
    EXPECT_EQ(host_servers().size(), 0u);
}

TEST(HandleTable, WrapsAfterTheLastIdAndSkipsLiveIds) {
    HandleTable<Other> table;
    EXPECT_EQ(table.create(std::make_shared<Other>()), 1u);
    EXPECT_EQ(table.create(std::make_shared<Other>()), 2u);
    // Frees 2 while 1 stays live, so the wrapped numbering meets one id to skip and one to give
    // out again: after kLastHandleId it tries 1, finds it taken and yields 2.
    table.release(2);
    table.set_next_id_for_testing(kLastHandleId - 1);
    EXPECT_EQ(table.create(std::make_shared<Other>()), kLastHandleId - 1);
    EXPECT_EQ(table.create(std::make_shared<Other>()), kLastHandleId);
    EXPECT_EQ(table.create(std::make_shared<Other>()), 2u) << "1 is still live";
    EXPECT_EQ(table.create(std::make_shared<Other>()), 3u);
    EXPECT_LE(kLastHandleId, static_cast<uint64_t>(INT32_MAX));
}

TEST(HandleTable, ABorrowedObjectOutlivesItsRelease) {
    HandleTable<Tracked> table;
    bool destroyed = false;
    const uint64_t id = table.create(std::make_shared<Tracked>(&destroyed));
    table.retain(id);  // the reference the application gives a call
    {
        // Borrowing leaves the count at 2, since it takes over the retained reference instead of
        // adding one. The release below brings it to 1, and the end of the borrow to 0.
        auto borrow = table.borrow(id);
        ASSERT_TRUE(borrow);
        table.release(id);  // the application lets go of its own reference meanwhile
        EXPECT_EQ(table.count(id), 1);
        EXPECT_FALSE(destroyed);
        EXPECT_EQ(borrow->object()->destroyed_, &destroyed);
    }
    EXPECT_EQ(table.count(id), std::nullopt) << "the call's reference went with its borrow";
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(table.borrow(id));
}

TEST(HandleTable, UnknownIdsChangeNothing) {
    HandleTable<Other> table;
    const uint64_t id = table.create(std::make_shared<Other>());
    // Zero lies below the first id, 7 and kLastHandleId were not given out yet, and the last value
    // has all 64 bits set.
    for (uint64_t unknown : {uint64_t{0}, uint64_t{7}, kLastHandleId, ~uint64_t{0}}) {
        table.retain(unknown);
        table.release(unknown);
        EXPECT_FALSE(table.borrow(unknown));
    }
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.count(id), 1);
}

// An object whose destructor uses its own table: only possible when objects die outside the lock.
struct UsesTable {
    HandleTable<UsesTable>* table;
    // Enters an empty reference, so deleting the table later does not run this destructor again.
    ~UsesTable() { table->create({}); }
};

TEST(HandleTable, DropsObjectsOutsideItsLock) {
    auto* table = new HandleTable<UsesTable>();  // leaked if the release below never returns
    const uint64_t id = table->create(std::shared_ptr<UsesTable>(new UsesTable{table}));
    std::promise<void> released;
    // Detached because joining a deadlocked thread would hang the test. The table pointer and id
    // are copied, as the thread may outlast this function.
    std::thread([&, table, id] {
        table->release(id);
        released.set_value();
    }).detach();
    ASSERT_EQ(released.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "release deadlocked on its own lock";
    EXPECT_EQ(table->size(), 1u) << "the destructor's entry";
    delete table;
}

}  // namespace
}  // namespace vorblen::ffi
