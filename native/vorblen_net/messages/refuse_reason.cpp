/*
 * Turns refuse reasons into their wire names and back, with the switch as the single source of the
 * names for both directions.
 */
#include "vorblen_net/messages/refuse_reason.h"

namespace vorblen::net {

// There is no default label, so a compiler can warn about an enumerator without a case.
std::string_view refuse_reason_name(RefuseReason reason) {
    switch (reason) {
        case RefuseReason::NotPaired:
            return "not_paired";
        case RefuseReason::PairingClosed:
            return "pairing_closed";
        case RefuseReason::WrongCode:
            return "wrong_code";
        case RefuseReason::Full:
            return "full";
        case RefuseReason::Unavailable:
            return "unavailable";
        case RefuseReason::BadRequest:
            return "bad_request";
        case RefuseReason::Ticket:
            return "ticket";
    }
    return {};  // not an enumerator: no name, and no reader takes an empty one
}

// Searches the list through refuse_reason_name; a reason absent from kAllRefuseReasons would not
// be found.
std::optional<RefuseReason> refuse_reason_from_name(std::string_view name) {
    for (RefuseReason reason : kAllRefuseReasons) {
        if (refuse_reason_name(reason) == name) return reason;
    }
    return std::nullopt;
}

}  // namespace vorblen::net
