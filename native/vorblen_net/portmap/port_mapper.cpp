/*
 * Carries a mapping call from the route lookup to a held mapping, and gives held mappings back.
 * map() finds the route, takes the mutex and lets map_port() renew the held mapping or try the
 * protocols in order. The attempts note in the call's Journal what may be open at the router and
 * cross it off once it is handed on or deleted. map() then deletes what the journal still lists
 * and, on success, stores the handle in held_, where a later map() or unmap() of that port takes
 * it out. The free functions at the end share one mapper.
 */
#include "vorblen_net/portmap/port_mapper.h"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "vorblen_net/net_error.h"
#include "vorblen_net/runtime/runtime.h"

namespace vorblen::net {
namespace {

// Ours: how far the clean-up of earlier mappings reads the router's table.
constexpr unsigned kMaxListedMappings = 64;

std::string endpoint_text(const asio::ip::udp::endpoint& endpoint) {
    const auto port = std::to_string(endpoint.port());
    if (endpoint.address().is_v6()) return "[" + endpoint.address().to_string() + "]:" + port;
    return endpoint.address().to_string() + ":" + port;
}

// PCP and NAT-PMP mappings share the PcpMapping type, so its protocol field decides between them.
// What remains after the two tests is DirectHandle.
PortMapMethod method_of(const MappingHandle& handle) {
    if (std::holds_alternative<UpnpHandle>(handle)) return PortMapMethod::upnp;
    if (const auto* mapping = std::get_if<PcpMapping>(&handle)) {
        return mapping->protocol == PcpMapping::Protocol::pcp ? PortMapMethod::pcp : PortMapMethod::nat_pmp;
    }
    return PortMapMethod::direct;
}

// A failed UPnP exchange as the mapping steps count it.
AttemptError upnp_failure(const UpnpReply& reply) {
    // Callers check ok() first: a successful reply passed in here would come out as a refusal.
    if (reply.status == UpnpReply::Status::timed_out) return AttemptError::no_response();
    if (reply.status == UpnpReply::Status::io_error) return attempt_error_from_io(reply.error);
    return AttemptError::refused("upnp");
}

// GetExternalIPAddress: any failure but silence is a refusal, and the address must be public.
Attempt<asio::ip::address_v4> upnp_external_address(const UpnpReply& reply) {
    if (reply.status == UpnpReply::Status::timed_out) return AttemptError::no_response();
    // Unlike upnp_failure(), an I/O error counts as a refusal here, as does a reply without the
    // field or with text that is not an IPv4 address.
    const auto found = reply.values.find("NewExternalIPAddress");
    if (!reply.ok() || found == reply.values.end()) return AttemptError::refused("upnp");
    std::error_code error;
    const auto address = asio::ip::make_address_v4(found->second, error);
    if (error) return AttemptError::refused("upnp");
    const AddressScope scope = classify_address(address);
    if (scope != AddressScope::global) return AttemptError::not_public(scope);
    return address;
}

// Wraps the plain function in a coroutine so that co_spawn can run it on the blocking executor.
// The function is taken by value and so lives in the coroutine frame for as long as the lookup
// runs.
asio::awaitable<std::optional<DefaultRoute>> look_up_route(std::function<std::optional<DefaultRoute>()> find) {
    co_return find();
}

// Awaits the task and lets its "portmap" errors through unchanged. Anything else it throws, a
// NetError of another area included, drops out of its handler to the throw at the end.
template <typename T>
asio::awaitable<T> with_portmap_errors(asio::awaitable<T> task) {
    try {
        co_return co_await std::move(task);
    } catch (const NetError& error) {
        if (error.area() == "portmap") throw;
    } catch (...) {
    }
    throw NetError("portmap", "internal");
}

// Never destroyed, like the runtime its calls run on.
PortMapper& process_port_mapper() {
    // Built on first use and shared by the map and unmap tasks, which therefore see the same held
    // mappings and the same mutex.
    static PortMapper* mapper = new PortMapper(remote_blocking_pool().get_executor());
    return *mapper;
}

}  // namespace

std::string_view port_map_method_name(PortMapMethod method) {
    switch (method) {
        case PortMapMethod::direct:
            return "direct";
        case PortMapMethod::pcp:
            return "pcp";
        case PortMapMethod::nat_pmp:
            return "nat-pmp";
        case PortMapMethod::upnp:
            return "upnp";
    }
    // Reached only by a value outside the enum.
    return "direct";
}

// What a successful attempt or renewal hands to map(): the handle to keep in held_, and the
// endpoint and lease to report. A lease of 0 is a permanent UPnP mapping.
struct PortMapper::Mapped {
    MappingHandle handle;
    asio::ip::udp::endpoint external;
    uint32_t lease = 0;
};

// What one mapping call may have open at the router and not yet stored or deleted: the held
// mapping it took out, mappings it made, requests the overall limit cut off before their answer.
// Whatever is left when the call ends is deleted then.
class PortMapper::Journal {
public:
    // The returned index stays good until take_all(), because forget() empties a slot without
    // removing it: after two adds and forget(0), entry 1 is still entry 1.
    size_t add(MappingHandle handle) {
        entries_.emplace_back(std::move(handle));
        return entries_.size() - 1;
    }
    // Needed when the router's answer differs from what was asked for, so that a later delete
    // names the mapping as it now stands.
    void update(size_t entry, MappingHandle handle) { entries_[entry] = std::move(handle); }
    void forget(size_t entry) { entries_[entry].reset(); }
    // The entry must not have been forgotten, since an empty slot is dereferenced here. The
    // reference points into the vector, so a later add() may invalidate it and update() changes
    // what it shows.
    const MappingHandle& at(size_t entry) const { return *entries_[entry]; }

    // Moves out what was never forgotten, in the order it was added, and leaves the journal empty.
    // The caller takes over the duty to delete.
    std::vector<MappingHandle> take_all() {
        std::vector<MappingHandle> left;
        for (auto& entry : entries_) {
            if (entry) left.push_back(std::move(*entry));
        }
        entries_.clear();
        return left;
    }

private:
    // An empty slot is a forgotten entry.
    std::vector<std::optional<MappingHandle>> entries_;
};

PortMapper::PortMapper(asio::any_io_executor blocking_jobs, PortMapConfig config)
    : blocking_jobs_(std::move(blocking_jobs)), config_(std::move(config)) {}

asio::awaitable<RouterMapping> PortMapper::map(uint16_t port, uint32_t lifetime) {
    if (port == 0) throw NetError("portmap", "port");
    // Besides being short, a lifetime of 0 would change the meaning of the request: PCP and
    // NAT-PMP read it as a delete, UPnP as a permanent lease.
    lifetime = std::max(lifetime, kMinimumLifetime);

    std::optional<DefaultRoute> route;
    try {
        // Looked up before the lock is taken and the limit starts, so a slow lookup neither holds
        // up another call nor uses up this one's time. The coroutine resumes on its own executor
        // afterwards.
        route = co_await asio::co_spawn(blocking_jobs_, look_up_route(config_.find_route), asio::use_awaitable);
    } catch (...) {
        throw NetError("portmap", "internal");
    }

    // Held to the end of the call, so the clean-up below and the write to held_ are covered too.
    const auto guard = co_await mutex_.lock();
    // Counted from here, so waiting for another call to finish costs nothing.
    const Deadline overall = deadline_in(config_.timings.map_limit);
    if (!route) throw NetError("portmap", "no_gateway");

    Journal journal;
    std::optional<MapOutcome> outcome;
    // A handler cannot contain co_await, so the exception is kept here and thrown again once the
    // clean-up below has run.
    std::exception_ptr failure;
    try {
        outcome = co_await map_port(port, lifetime, *route, overall, journal);
    } catch (...) {
        failure = std::current_exception();
    }
    // Whatever is still open was abandoned or is unusable; its own limits, not the call's, apply.
    for (auto& handle : journal.take_all()) co_await release_mapping(std::move(handle), Deadline::max());
    if (failure) std::rethrow_exception(failure);

    // Without a failure the outcome is set, so it can be dereferenced here. The string is the
    // detail of the error, such as "timeout".
    if (auto* detail = std::get_if<std::string>(&*outcome)) throw NetError("portmap", *detail);
    auto& mapped = std::get<Mapped>(*outcome);
    // Read before the handle is moved into held_ on the next line.
    const PortMapMethod method = method_of(mapped.handle);
    held_.insert_or_assign(port, HeldMapping{std::move(mapped.handle), *route});
    co_return RouterMapping{endpoint_text(mapped.external), method, mapped.lease};
}

// Returns the new or renewed mapping, or the detail text of the error. It leaves in the journal
// whatever the overall limit kept it from deleting, and map() deals with that.
asio::awaitable<PortMapper::MapOutcome> PortMapper::map_port(uint16_t port, uint32_t lifetime, DefaultRoute route,
                                                             Deadline overall, Journal& journal) {
    const std::string timeout = "timeout";
    // Taking the entry out at once means that no failure or exception further down can leave it
    // held. From here the journal carries the duty to delete it.
    if (auto held = held_.extract(port)) {
        const size_t entry = journal.add(held.mapped().handle);
        if (same_network(held.mapped().route, route)) {
            auto renewed = co_await renew(port, lifetime, route, overall, journal, entry);
            if (!failed(renewed)) {
                // The mapping lives on in the returned handle; left in the journal, map() would
                // delete it right after renewing it.
                journal.forget(entry);
                co_return std::get<Mapped>(std::move(renewed));
            }
            // The entry stays in the journal, so map() deletes it under the delete's own limit.
            if (passed(overall)) co_return timeout;
        }
        // Reached when the renewal failed with time to spare or the network changed. The old
        // mapping goes first, so the attempts below start without it.
        co_await discard(journal, entry, overall);
        if (passed(overall)) co_return timeout;
    }

    // A machine with a public address needs no forwarding, so the router is not contacted and the
    // lease simply repeats the lifetime asked for.
    if (classify_address(route.local) == AddressScope::global) {
        co_return Mapped{DirectHandle{}, asio::ip::udp::endpoint(route.local, port), lifetime};
    }

    std::vector<AttemptError> errors;
    // PCP and NAT-PMP talk to the route's gateway address. UPnP searches for its gateway from the
    // local address, so it is tried in either case.
    if (route.has_gateway) {
        for (auto attempt : {&PortMapper::pcp_attempt, &PortMapper::natpmp_attempt}) {
            auto outcome = co_await (this->*attempt)(port, lifetime, route, overall, journal);
            if (!failed(outcome)) co_return std::get<Mapped>(std::move(outcome));
            // Past the limit the attempt's own error may only reflect the cut-off, so the call
            // reports "timeout" instead.
            if (passed(overall)) co_return timeout;
            auto& error = std::get<AttemptError>(outcome);
            // The router has shown that its outside address is not public. Another protocol would
            // not change that, so the call ends here and the earlier errors are not weighed.
            if (error.kind == AttemptError::Kind::NotPublic) co_return final_portmap_error({error}, route.has_gateway);
            errors.push_back(std::move(error));
        }
    }
    auto outcome = co_await upnp_attempt(port, lifetime, route, overall, journal);
    if (!failed(outcome)) co_return std::get<Mapped>(std::move(outcome));
    if (passed(overall)) co_return timeout;
    errors.push_back(std::get<AttemptError>(std::move(outcome)));
    // Picks one text from all the errors: a PCP refusal followed by silence gives "refused:pcp".
    // If all were silent, the flag decides between "timeout" with a gateway and "no_gateway"
    // without one.
    co_return final_portmap_error(errors, route.has_gateway);
}

// Repeats the request at the gateway stored in the handle, without a new search. On failure the
// entry stays in the journal, and map_port() discards it and starts afresh.
asio::awaitable<Attempt<PortMapper::Mapped>> PortMapper::renew(uint16_t port, uint32_t lifetime, DefaultRoute route,
                                                               Deadline overall, Journal& journal, size_t entry) {
    const auto& timings = config_.timings;
    // A copy, because update() overwrites the slot while the pointer and reference taken from this
    // handle below are still in use.
    const MappingHandle held = journal.at(entry);
    if (std::holds_alternative<DirectHandle>(held)) {
        co_return Mapped{DirectHandle{}, asio::ip::udp::endpoint(route.local, port), lifetime};
    }

    if (const auto* mapping = std::get_if<PcpMapping>(&held)) {
        const bool nat_pmp = mapping->protocol == PcpMapping::Protocol::nat_pmp;
        asio::ip::address external_address;
        // A NAT-PMP mapping answer carries no external address, so it is asked for separately. PCP
        // gives it in the answer itself.
        if (nat_pmp) {
            auto address = co_await natpmp_external_address(mapping->gateway, route.local, timings.pcp, overall);
            if (failed(address)) co_return std::get<AttemptError>(std::move(address));
            external_address = std::get<asio::ip::address_v4>(address);
            const AddressScope scope = classify_address(external_address);
            if (scope != AddressScope::global) co_return AttemptError::not_public(scope);
        }
        auto renewed = co_await request_mapping(*mapping, timings.pcp, overall);
        if (failed(renewed)) co_return std::get<AttemptError>(std::move(renewed));
        auto& fresh = std::get<PcpMapping>(renewed);
        // Recorded before the checks below, so that if one fails the delete names what the router
        // has just granted. It is a copy, as fresh is still needed.
        journal.update(entry, fresh);
        if (!nat_pmp) {
            if (fresh.external_address.is_unspecified()) co_return AttemptError::refused("pcp");
            external_address = fresh.external_address;
        }
        auto external = check_external(external_address, fresh.external_port);
        if (failed(external)) co_return std::get<AttemptError>(std::move(external));
        // Read before fresh is moved from on the next line.
        const uint32_t lease = fresh.lifetime;
        co_return Mapped{std::move(fresh), std::get<asio::ip::udp::endpoint>(external), lease};
    }

    const auto& upnp = std::get<UpnpHandle>(held);
    // A permanent lease was taken because the router would accept nothing else, so it is renewed
    // as permanent: 0 stays 0, while 7200 becomes the lifetime asked for now.
    const uint32_t lease = upnp.lease == 0 ? 0 : lifetime;
    // Names the external port already held, so the router refreshes that mapping and does not pick
    // another port.
    const auto added = co_await upnp_add_port_mapping(upnp.gateway, upnp.external_port, port, lease,
                                                      deadline_in(timings.upnp_request_limit, overall));
    if (!added.ok()) co_return upnp_failure(added);
    journal.update(entry, UpnpHandle{upnp.gateway, lease, upnp.external_port});
    // Asked again at each renewal, because the router's outside address may have changed since the
    // mapping was made.
    const auto answer = co_await upnp_get_external_ip(upnp.gateway, deadline_in(timings.upnp_request_limit, overall));
    auto address = upnp_external_address(answer);
    if (failed(address)) co_return std::get<AttemptError>(std::move(address));
    auto external = check_external(std::get<asio::ip::address_v4>(address), upnp.external_port);
    if (failed(external)) co_return std::get<AttemptError>(std::move(external));
    co_return Mapped{UpnpHandle{upnp.gateway, lease, upnp.external_port}, std::get<asio::ip::udp::endpoint>(external),
                     lease};
}

asio::awaitable<Attempt<PortMapper::Mapped>> PortMapper::pcp_attempt(uint16_t port, uint32_t lifetime,
                                                                     DefaultRoute route, Deadline overall,
                                                                     Journal& journal) {
    const asio::ip::udp::endpoint gateway(route.gateway, config_.pcp_port);
    const PcpMapping pending = new_pcp_mapping(gateway, route.local, port, lifetime);
    // Noted before the request goes out, since the router may create the mapping although its
    // answer comes too late. The pending entry has the nonce that a delete must repeat.
    const size_t entry = journal.add(pending);
    auto outcome = co_await request_mapping(pending, config_.timings.pcp, overall);
    if (failed(outcome)) {
        if (!passed(overall)) journal.forget(entry);  // the router decided, or stayed silent throughout
        co_return std::get<AttemptError>(std::move(outcome));
    }
    auto& mapping = std::get<PcpMapping>(outcome);
    // The grant may differ from the request in port and lifetime, so the entry now follows the
    // grant.
    journal.update(entry, mapping);
    if (mapping.external_address.is_unspecified()) {
        // The router did create a mapping, so it has to be deleted and not merely forgotten.
        co_await discard(journal, entry, overall);
        co_return AttemptError::refused("pcp");
    }
    auto external = check_external(mapping.external_address, mapping.external_port);
    if (failed(external)) {
        co_await discard(journal, entry, overall);
        co_return std::get<AttemptError>(std::move(external));
    }
    journal.forget(entry);
    const uint32_t lease = mapping.lifetime;
    co_return Mapped{std::move(mapping), std::get<asio::ip::udp::endpoint>(external), lease};
}

asio::awaitable<Attempt<PortMapper::Mapped>> PortMapper::natpmp_attempt(uint16_t port, uint32_t lifetime,
                                                                        DefaultRoute route, Deadline overall,
                                                                        Journal& journal) {
    const asio::ip::udp::endpoint gateway(route.gateway, config_.pcp_port);
    // Asked before anything is mapped, so an address that is not public ends the attempt with
    // nothing to delete at the router.
    auto address = co_await natpmp_external_address(gateway, route.local, config_.timings.pcp, overall);
    if (failed(address)) co_return std::get<AttemptError>(std::move(address));
    const auto external_address = std::get<asio::ip::address_v4>(address);
    const AddressScope scope = classify_address(external_address);
    if (scope != AddressScope::global) co_return AttemptError::not_public(scope);

    const PcpMapping pending = new_natpmp_mapping(gateway, route.local, port, lifetime);
    const size_t entry = journal.add(pending);
    auto outcome = co_await request_mapping(pending, config_.timings.pcp, overall);
    if (failed(outcome)) {
        // Same rule as in pcp_attempt(): after a cut-off the entry stays for map() to delete.
        if (!passed(overall)) journal.forget(entry);
        co_return std::get<AttemptError>(std::move(outcome));
    }
    auto& mapping = std::get<PcpMapping>(outcome);
    journal.update(entry, mapping);
    // The address comes from the first exchange and the port from the second. A granted port of 0
    // fails here with "refused:port".
    auto external = check_external(external_address, mapping.external_port);
    if (failed(external)) {
        // Unusable, so it goes now rather than at the end of its lease.
        co_await discard(journal, entry, overall);
        co_return std::get<AttemptError>(std::move(external));
    }
    journal.forget(entry);
    const uint32_t lease = mapping.lifetime;
    co_return Mapped{std::move(mapping), std::get<asio::ip::udp::endpoint>(external), lease};
}

asio::awaitable<Attempt<PortMapper::Mapped>> PortMapper::upnp_attempt(uint16_t port, uint32_t lifetime,
                                                                      DefaultRoute route, Deadline overall,
                                                                      Journal& journal) {
    const auto& timings = config_.timings;
    auto found =
        co_await find_upnp_gateway(route.local, config_.ssdp_target, deadline_in(timings.upnp_search_limit, overall));
    if (failed(found)) co_return std::get<AttemptError>(std::move(found));
    const auto gateway = std::get<UpnpGateway>(std::move(found));

    // Done before the new mapping is added, so ports still taken by old mappings of ours are free
    // again.
    co_await remove_stale_upnp_mappings(gateway, overall);

    const auto answer = co_await upnp_get_external_ip(gateway, deadline_in(timings.upnp_request_limit, overall));
    auto address = upnp_external_address(answer);
    if (failed(address)) co_return std::get<AttemptError>(std::move(address));

    uint32_t lease = lifetime;
    auto added =
        co_await upnp_add_any_port_mapping(gateway, port, lease, deadline_in(timings.upnp_request_limit, overall));
    // Some routers accept permanent leases only. A request for 7200 that meets this error is
    // repeated once with 0, and the 0 is kept in the handle for renewals.
    if (added.status == UpnpReply::Status::upnp_error && added.upnp_error == kUpnpErrorOnlyPermanentLeases) {
        lease = 0;
        added =
            co_await upnp_add_any_port_mapping(gateway, port, lease, deadline_in(timings.upnp_request_limit, overall));
        // On this second try an I/O error also counts as a refusal; silence falls through to
        // upnp_failure().
        if (!added.ok() && added.status != UpnpReply::Status::timed_out) co_return AttemptError::refused("upnp");
    }
    if (!added.ok()) co_return upnp_failure(added);
    // The router chooses the port and may not give the one asked for: with 4000 taken it can
    // answer 4001.
    const auto external_port = added.port("NewReservedPort");
    if (!external_port) co_return AttemptError::refused("upnp");

    const size_t entry = journal.add(UpnpHandle{gateway, lease, *external_port});
    auto external = check_external(std::get<asio::ip::address_v4>(address), *external_port);
    if (failed(external)) {
        co_await discard(journal, entry, overall);
        co_return std::get<AttemptError>(std::move(external));
    }
    journal.forget(entry);
    co_return Mapped{UpnpHandle{gateway, lease, *external_port}, std::get<asio::ip::udp::endpoint>(external), lease};
}

// Works in two passes: reads the router's table to pick out stale entries, then deletes them. The
// port being mapped has already left held_, so an earlier mapping of it that is still at the
// router can count as stale.
asio::awaitable<void> PortMapper::remove_stale_upnp_mappings(UpnpGateway gateway, Deadline overall) {
    std::set<uint16_t> ours;  // held by this process on this gateway: not stale
    for (const auto& [port, held] : held_) {
        const auto* upnp = std::get_if<UpnpHandle>(&held.handle);
        if (upnp != nullptr && upnp->gateway.address == gateway.address) ours.insert(upnp->external_port);
    }
    // Collected first, because deleting during the walk would shift the later entries to lower
    // indexes and some would be skipped.
    std::vector<uint16_t> stale;
    const std::string local = gateway.local.to_string();
    for (unsigned index = 0; index < kMaxListedMappings; ++index) {
        const auto entry = co_await upnp_get_generic_port_mapping_entry(
            gateway, index, deadline_in(config_.timings.upnp_request_limit, overall));
        if (!entry.ok()) break;  // past the last entry, or no listing at all
        // A field missing from the reply reads as empty, so an entry without a protocol, for
        // instance, is not taken for ours.
        const auto value = [&](const char* name) {
            const auto found = entry.values.find(name);
            return found == entry.values.end() ? std::string() : found->second;
        };
        const auto external_port = entry.port("NewExternalPort");
        // All the conditions must hold, so another machine's mapping, another program's on this
        // machine and one this process still holds are left in place.
        if (external_port && value("NewProtocol") == "UDP" && value("NewInternalClient") == local &&
            value("NewPortMappingDescription") == kMappingDescription && !ours.contains(*external_port)) {
            stale.push_back(*external_port);
        }
    }
    for (const uint16_t external_port : stale) {
        // The reply is not looked at: a stale entry that will not go does not stop the new
        // mapping.
        co_await upnp_delete_port_mapping(gateway, external_port,
                                          deadline_in(config_.timings.upnp_request_limit, overall));
    }
}

// Returns nothing on success and otherwise the reason. A direct handle has nothing at the router
// and succeeds at once. With Deadline::max() as the cap, the delete's own limit is what counts.
asio::awaitable<std::optional<AttemptError>> PortMapper::release_mapping(MappingHandle handle, Deadline cap) {
    const auto& timings = config_.timings;
    if (auto* mapping = std::get_if<PcpMapping>(&handle)) {
        co_return co_await delete_mapping(*mapping, timings.pcp, deadline_in(timings.pcp_delete_limit, cap));
    }
    if (auto* upnp = std::get_if<UpnpHandle>(&handle)) {
        const auto reply = co_await upnp_delete_port_mapping(upnp->gateway, upnp->external_port,
                                                             deadline_in(timings.upnp_request_limit, cap));
        // 714: the router no longer has it, which is what we wanted.
        if (reply.ok() ||
            (reply.status == UpnpReply::Status::upnp_error && reply.upnp_error == kUpnpErrorNoSuchEntry)) {
            co_return std::nullopt;
        }
        // An I/O error is reported as a refusal here, where upnp_failure() would keep it as I/O.
        if (reply.status == UpnpReply::Status::timed_out) co_return AttemptError::no_response();
        co_return AttemptError::refused("upnp");
    }
    co_return std::nullopt;
}

asio::awaitable<void> PortMapper::discard(Journal& journal, size_t entry, Deadline overall) {
    // The result is dropped: a refused delete is not tried again, and its entry is forgotten like
    // a successful one.
    co_await release_mapping(journal.at(entry), overall);
    if (!passed(overall)) journal.forget(entry);
}

asio::awaitable<void> PortMapper::unmap(uint16_t port) {
    std::optional<HeldMapping> held;
    {
        const auto guard = co_await mutex_.lock();
        // The entry is gone whatever the router answers, so a second unmap() after a failed one
        // finds nothing and succeeds.
        if (auto node = held_.extract(port)) held = std::move(node.mapped());
    }
    if (!held) co_return;
    const auto error = co_await release_mapping(std::move(held->handle), Deadline::max());
    if (!error) co_return;
    switch (error->kind) {
        case AttemptError::Kind::NoResponse:
            throw NetError("portmap", "timeout");
        case AttemptError::Kind::Refused:
            throw NetError("portmap", "refused:" + error->text);
        case AttemptError::Kind::Io:
            throw NetError("portmap", "io:" + error->text);
        // Deleting involves no check of an external address, so this kind has no text of its own
        // and ends as "internal".
        case AttemptError::Kind::NotPublic:
            break;
    }
    throw NetError("portmap", "internal");
}

std::future<RouterMapping> portmap_map(uint16_t port, uint32_t lifetime) {
    return remote_runtime().spawn(portmap_map_task(port, lifetime));
}

std::future<void> portmap_unmap(uint16_t port) {
    return remote_runtime().spawn(portmap_unmap_task(port));
}

asio::awaitable<RouterMapping> portmap_map_task(uint16_t port, uint32_t lifetime) {
    // This is not a coroutine: the mapper is fetched in the caller's thread, while the body of
    // map() starts once the returned task is awaited.
    return with_portmap_errors(process_port_mapper().map(port, lifetime));
}

asio::awaitable<void> portmap_unmap_task(uint16_t port) {
    return with_portmap_errors(process_port_mapper().unmap(port));
}

}  // namespace vorblen::net
