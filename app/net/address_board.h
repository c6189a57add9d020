// Where the remote route publishes and finds sealed address records: the host publishes its own
// through the board and stops it when remote access goes off; a device looks a host's records up.
// DhtAddressBoard is the one over the native DHT. Every failure that leaves publish and lookup is
// a RemoteNetFailure; stop never fails. Main thread only; the DHT work runs on the library's own
// thread and completes back on the loop.
#pragma once

#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/bridge/native_types.h"
#include "app/core/app_scope.h"

namespace vorblen {

class AddressBoard {
public:
    virtual ~AddressBoard() = default;

    virtual QCoro::Task<> publish(RemoteSealed record) = 0;
    // Nothing when no record is published under the key.
    virtual QCoro::Task<std::optional<RemoteSealed>> lookup(std::string lookupKey) = 0;
    virtual void stop() = 0;
};

class DhtAddressBoard final : public AddressBoard {
public:
    using PublishFunction = std::function<QCoro::Task<uint32_t>(const RemoteSealed& record)>;
    using LookupFunction = std::function<QCoro::Task<std::optional<RemoteSealed>>(std::string_view lookupKey)>;
    using StopFunction = std::function<void()>;

    // The native functions, publish and lookup behind the test guard.
    DhtAddressBoard();
    DhtAddressBoard(PublishFunction publish, LookupFunction lookup, StopFunction stop);

    // The library's count of stored copies is not kept.
    QCoro::Task<> publish(RemoteSealed record) override;
    QCoro::Task<std::optional<RemoteSealed>> lookup(std::string lookupKey) override;
    // Failures are swallowed.
    void stop() override;

private:
    const PublishFunction m_publish;
    const LookupFunction m_lookup;
    const StopFunction m_stop;
};

// The remote access module's board; the remote link looks records up through the same one.
inline const Provider<AddressBoard> addressBoardProvider{"addressBoard",
                                                         [](AppScope&) { return std::make_shared<DhtAddressBoard>(); }};

}  // namespace vorblen
