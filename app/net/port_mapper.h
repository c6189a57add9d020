// Asks the router to open the host's link port for a fixed lease and remembers the mapping it
// granted, so that the remote access module can schedule the renewal; or closes it again.
// RouterPortMapper is the one over the native port-mapping functions. Every failure that leaves
// map and unmap is a RemoteNetFailure, and a failed map forgets the mapping, so a renewal based
// on it stops. Main thread only: the remembered mapping is only touched there.
#pragma once

#include <QCoroTask>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/bridge/native_types.h"
#include "app/bridge/portmap.h"
#include "app/core/app_scope.h"

namespace vorblen {

class PortMapper {
public:
    virtual ~PortMapper() = default;

    // The external address the router gives the port, or nothing.
    virtual QCoro::Task<std::optional<std::string>> map(uint16_t port) = 0;
    virtual QCoro::Task<> unmap(uint16_t port) = 0;
};

class RouterPortMapper final : public PortMapper {
public:
    static constexpr uint32_t kLeaseSecs = 7200;

    using MapFunction = std::function<QCoro::Task<RouterMapping>(const PortMapArgs& args)>;
    using UnmapFunction = std::function<QCoro::Task<>(uint16_t port)>;

    // The native functions behind the test guard.
    RouterPortMapper();
    RouterPortMapper(MapFunction map, UnmapFunction unmap);

    QCoro::Task<std::optional<std::string>> map(uint16_t port) override;
    // Forgets the mapping before the router is asked.
    QCoro::Task<> unmap(uint16_t port) override;

    // The last mapping granted, for its lifetimeSecs; nothing after a failed map or an unmap.
    const std::optional<RouterMapping>& mapping() const { return m_mapping; }

private:
    MapFunction m_map;
    UnmapFunction m_unmap;
    std::optional<RouterMapping> m_mapping;
};

inline const Provider<PortMapper> portMapperProvider{"portMapper",
                                                     [](AppScope&) { return std::make_shared<RouterPortMapper>(); }};

}  // namespace vorblen
