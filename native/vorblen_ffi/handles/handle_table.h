// The table behind one type of opaque handle: ids the application holds, each with a reference
// count and the shared object. Ids start at 1; after kLastHandleId the next is 1 again, skipping
// ids that are still live, so an id always fits in an i32 and is never given to two objects.
//
// One lock guards the table and nothing else runs under it: an object whose last table reference
// goes is dropped after the lock is released, so its destructor may do anything, the table
// included. A call that uses a handle holds a Borrow: a shared reference to the object plus the
// one table reference that the application gave the call, released when the borrow ends.
//
// Retain and release of an id that is not in the table do nothing: that is a caller's mistake,
// and the library must not crash over it. Any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace vorblen::ffi {

inline constexpr uint64_t kLastHandleId = 2'147'483'600;

template <typename T>
class HandleTable;

template <typename T>
class Borrow {
public:
    Borrow(Borrow&& other) noexcept
        : table_(std::exchange(other.table_, nullptr)), id_(other.id_), object_(std::move(other.object_)) {}
    Borrow& operator=(Borrow&&) = delete;
    Borrow(const Borrow&) = delete;
    ~Borrow() {
        object_.reset();
        if (table_ != nullptr) table_->release(id_);
    }

    uint64_t id() const { return id_; }
    const std::shared_ptr<T>& object() const { return object_; }

private:
    friend class HandleTable<T>;
    Borrow(HandleTable<T>* table, uint64_t id, std::shared_ptr<T> object)
        : table_(table), id_(id), object_(std::move(object)) {}

    HandleTable<T>* table_;
    uint64_t id_;
    std::shared_ptr<T> object_;
};

template <typename T>
class HandleTable {
public:
    // Enters the object with one reference, the caller's, and yields its new id.
    uint64_t create(std::shared_ptr<T> object) {
        std::unique_lock lock(mutex_);
        uint64_t id = next_id_;
        while (entries_.contains(id)) id = following(id);
        next_id_ = following(id);
        entries_.emplace(id, Entry{1, std::move(object)});
        return id;
    }

    void retain(uint64_t id) {
        std::unique_lock lock(mutex_);
        if (auto it = entries_.find(id); it != entries_.end()) ++it->second.count;
    }

    void release(uint64_t id) {
        std::shared_ptr<T> dropped;  // destroyed after the lock, never under it
        {
            std::unique_lock lock(mutex_);
            auto it = entries_.find(id);
            if (it == entries_.end()) return;
            if (--it->second.count > 0) return;
            dropped = std::move(it->second.object);
            entries_.erase(it);
        }
    }

    // The object behind the id, taking over the table reference that the caller passed along
    // with it; nothing when the id is not in the table.
    std::optional<Borrow<T>> borrow(uint64_t id) {
        std::shared_lock lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return std::nullopt;
        return Borrow<T>(this, id, it->second.object);
    }

    std::optional<int32_t> count(uint64_t id) const {
        std::shared_lock lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return std::nullopt;
        return it->second.count;
    }

    size_t size() const {
        std::shared_lock lock(mutex_);
        return entries_.size();
    }

    void set_next_id_for_testing(uint64_t id) {
        std::unique_lock lock(mutex_);
        next_id_ = id;
    }

private:
    struct Entry {
        int32_t count;
        std::shared_ptr<T> object;
    };

    static uint64_t following(uint64_t id) { return id >= kLastHandleId ? 1 : id + 1; }

    mutable std::shared_mutex mutex_;
    std::unordered_map<uint64_t, Entry> entries_;
    uint64_t next_id_ = 1;
};

}  // namespace vorblen::ffi
