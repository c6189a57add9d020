// The remote route of the host screens' tests: the real router mapper over a scripted router, a
// board that takes every record, and no public IPv6 address, so that the remote access
// controller's status follows the router's answers alone.
#pragma once

#include <QStringList>
#include <memory>

#include "app/core/app_scope.h"
#include "app/host/lan/remote_access_controller.h"
#include "app/net/address_board.h"
#include "tests/support/remote_test_fixture.h"

namespace vorblen::test {

class TakingBoard : public AddressBoard {
public:
    QCoro::Task<> publish(RemoteSealed) override {
        ++published;
        co_return;
    }
    QCoro::Task<std::optional<RemoteSealed>> lookup(std::string) override { co_return std::nullopt; }
    void stop() override {}
    int published = 0;
};

inline void useScriptedRemoteRoute(AppScope& scope, const std::shared_ptr<TakingBoard>& board,
                                   const std::shared_ptr<ScriptedRouter>& router) {
    scope.overrideWithValue<AddressBoard>(addressBoardProvider, board);
    scope.overrideWithValue<PortMapper>(portMapperProvider, scriptedMapper(router));
    scope.overrideWithValue(publicIpv6Provider, std::make_shared<PublicIpv6>([] { return QStringList(); }));
}

}  // namespace vorblen::test
