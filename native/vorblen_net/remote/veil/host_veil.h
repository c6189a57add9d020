// The host server's veil, one per run of a server with a remote master, shared by all its
// endpoints. A datagram sealed by a paired device is opened with that device's ticket keys and
// delivered once; one that does not open is passed through as plain QUIC when it comes from a
// local network (home devices keep working without the veil) and dropped otherwise. Sends go out
// sealed for the device last heard from that address, plain to other local addresses, and
// nowhere else.
//
// The key cache follows the paired set on every received datagram: a removed device stops being
// opened at once, a newly paired one is opened at once. Sends do not re-read the set, so a device
// just removed may still get what is sent to it before the next datagram arrives (its connection
// close, typically).
//
// Thread-safe: one state mutex over the cache, the peer table and the replay window, taken for
// every receive and for the table lookup of every send, never while sealing. Lock order: state,
// then the paired set's read lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "vorblen_net/remote/veil/datagram_veil.h"
#include "vorblen_net/remote/veil/paired_keys.h"
#include "vorblen_net/remote/veil/peer_table.h"
#include "vorblen_net/remote/veil/replay_window.h"

namespace vorblen::net {

class HostVeil final : public DatagramVeil {
public:
    HostVeil(std::shared_ptr<const PairedKeys> paired, RemoteKeyView master, PublicKeyView host_key,
             VeilClock clock = system_veil_clock(), VeilRandom random = system_veil_random());

    std::optional<size_t> open(const Address& source, MutableByteView datagram) override;
    bool seal_to(const Address& destination, ByteView payload, Bytes& out) override;

    struct Sizes {
        size_t cached_keys = 0;
        size_t peers = 0;
        size_t remembered_nonces = 0;
    };
    Sizes sizes_for_testing() const;

private:
    // One device's ticket keys; shared so that a send in progress keeps them when the cache changes.
    struct DeviceKeys {
        RemoteKey send;     // "host->device"
        RemoteKey receive;  // "device->host"
    };
    using Device = PairedKeys::Key;

    void sync_key_cache();

    const std::shared_ptr<const PairedKeys> paired_;
    const RemoteKey master_;
    const Device host_key_;
    const VeilClock clock_;
    const VeilRandom random_;

    mutable std::mutex mutex_;
    std::map<Device, std::shared_ptr<const DeviceKeys>> cache_;
    std::optional<uint64_t> cache_generation_;  // of the paired set the cache was built from
    PeerTable peers_;
    ReplayWindow replay_;
};

}  // namespace vorblen::net
