// The listening inbounds (SOCKS5 with password accounts, dokodemo-door) and the common path of
// every inbound connection: route, log the decision, dial, copy both ways.
#pragma once
#include <string>

#include "core.hpp"

namespace pelbux::standin {

// Binds every listening inbound; the error is the start failure text.
// On success the accept threads run until the process ends.
Result<void, std::string> start_listening_inbounds(Core& core);

// One inbound connection whose destination is known. first_bytes were already read from the
// client (sniffing) and go out first.
void serve_connection(Core& core, const Inbound& ib, int client, const Destination& dest, const std::string& user,
                      const std::string& peer, const std::string& first_bytes, const std::string& sniffed);

// Finds a domain in the first bytes of a connection: the Host of an HTTP request or the server
// name of a TLS ClientHello. Empty when neither.
std::string sniff_domain(const std::string& first_bytes, const std::vector<std::string>& dest_override);

}  // namespace pelbux::standin
