// The container of the application's controllers and services. Each lives under its provider, a
// global object (several providers may share a type, so the key is the provider, not the type),
// is built on first read, may be replaced by an override (how tests put fakes in and how the entry
// routine hands in what it loaded), and is disposed in reverse build order when the scope ends.
// Main thread only; a provider whose factory reads itself, directly or not, fails with StateError.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/core/errors.h"

namespace vorblen {

class AppScope;

class ProviderBase {
public:
    explicit ProviderBase(const char* name) : m_name(name) {}
    ProviderBase(const ProviderBase&) = delete;
    ProviderBase& operator=(const ProviderBase&) = delete;
    const char* name() const { return m_name; }

private:
    const char* m_name;
};

// Declared as `inline const Provider<T> fooProvider{"foo", [](AppScope& scope) { ... }};` in the
// header of the room that owns T.
template <typename T>
class Provider : public ProviderBase {
public:
    using Factory = std::function<std::shared_ptr<T>(AppScope&)>;
    Provider(const char* name, Factory factory) : ProviderBase(name), m_factory(std::move(factory)) {}
    const Factory& factory() const { return m_factory; }

private:
    Factory m_factory;
};

class AppScope {
public:
    AppScope() = default;
    ~AppScope() { dispose(); }
    AppScope(const AppScope&) = delete;
    AppScope& operator=(const AppScope&) = delete;

    // The provider's object, built on first read.
    template <typename T>
    T& read(const Provider<T>& provider) {
        return *shared(provider);
    }

    template <typename T>
    std::shared_ptr<T> shared(const Provider<T>& provider) {
        if (m_disposed) {
            throw StateError(QStringLiteral("Scope used after disposal: ") + QString::fromUtf8(provider.name()));
        }
        if (auto it = m_built.find(&provider); it != m_built.end()) {
            return std::static_pointer_cast<T>(it->second);
        }
        if (!m_building.emplace(&provider, true).second) {
            throw StateError(QStringLiteral("Provider depends on itself: ") + QString::fromUtf8(provider.name()));
        }
        std::shared_ptr<T> value;
        try {
            auto overridden = m_overrides.find(&provider);
            if (overridden != m_overrides.end()) {
                value = std::static_pointer_cast<T>(overridden->second(*this));
            } else {
                value = provider.factory()(*this);
            }
            if (!value) {
                throw StateError(QStringLiteral("Provider gave no object: ") + QString::fromUtf8(provider.name()));
            }
        } catch (...) {
            m_building.erase(&provider);
            throw;
        }
        m_building.erase(&provider);
        m_built.emplace(&provider, value);
        m_order.push_back(&provider);
        return value;
    }

    // Only before the provider's first read.
    template <typename T>
    void overrideWithValue(const Provider<T>& provider, std::shared_ptr<T> value) {
        checkNotBuilt(provider);
        m_overrides[&provider] = [value](AppScope&) { return std::static_pointer_cast<void>(value); };
    }

    template <typename T>
    void overrideWith(const Provider<T>& provider, typename Provider<T>::Factory factory) {
        checkNotBuilt(provider);
        m_overrides[&provider] = [factory = std::move(factory)](AppScope& scope) {
            return std::static_pointer_cast<void>(factory(scope));
        };
    }

    // Drops the provider's built object (released now, unless someone else still holds it), so that
    // the next read builds a new one; overrides stay, so an overrideWithValue gives its same value
    // again. Nothing that the dropped object read is dropped with it. No-op when not built.
    void invalidate(const ProviderBase& provider) {
        auto node = m_built.extract(&provider);
        if (node.empty()) return;
        std::erase(m_order, &provider);
        node.mapped().reset();
    }

    bool isBuilt(const ProviderBase& provider) const { return m_built.count(&provider) != 0; }
    bool isOverridden(const ProviderBase& provider) const { return m_overrides.count(&provider) != 0; }

    // Releases every object in reverse build order; later reads fail.
    void dispose() {
        if (m_disposed) return;
        m_disposed = true;
        while (!m_order.empty()) {
            const ProviderBase* last = m_order.back();
            m_order.pop_back();
            auto node = m_built.extract(last);
            node.mapped().reset();
        }
    }

private:
    void checkNotBuilt(const ProviderBase& provider) const {
        if (isBuilt(provider)) {
            throw StateError(QStringLiteral("Override after first read: ") + QString::fromUtf8(provider.name()));
        }
    }

    std::unordered_map<const ProviderBase*, std::function<std::shared_ptr<void>(AppScope&)>> m_overrides;
    std::unordered_map<const ProviderBase*, std::shared_ptr<void>> m_built;
    std::unordered_map<const ProviderBase*, bool> m_building;
    std::vector<const ProviderBase*> m_order;
    bool m_disposed = false;
};

}  // namespace vorblen
