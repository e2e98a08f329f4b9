// The DNS outbound: answers the DNS queries of a TCP connection itself (A records from the
// configuration's "hosts", then from the system resolver; no answer for other types), as the
// core's DNS module would answer a query that routing handed to it.
#pragma once
#include "core.hpp"
#include "dialer.hpp"

namespace pelbux::standin {

DialResult dns_outbound(Core& core, const Destination& dest, const std::string& sid);
// The answer to one DNS query message (empty for a malformed one).
std::string dns_answer(Core& core, const std::string& query);

// A name looked up as the core's DNS module does it: the configuration's "hosts", then the
// system resolver standing for the configured servers. A failure prints one line per server
// tried, as the core's serial query does; nothing on success. `why` gets the inner error of the
// failure ("context deadline exceeded" or "app/dns: record not found").
std::optional<std::string> core_lookup(Core& core, const std::string& name, std::string* why = nullptr);

}  // namespace pelbux::standin
