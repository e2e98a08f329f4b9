// The DNS outbound: answers the DNS queries of a TCP connection itself (A records from the
// configuration's "hosts", then from the system resolver; no answer for other types), as the
// core's DNS module would answer a query that routing handed to it.
#pragma once
#include "core.hpp"
#include "dialer.hpp"

namespace pelbux::standin {

DialResult dns_outbound(Core& core, const Destination& dest, const std::string& sid);

}  // namespace pelbux::standin
