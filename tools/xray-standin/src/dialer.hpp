// The outbounds: how a connection leaves once routing has chosen an outbound tag. Each real TCP
// hop prints "dialing TCP to tcp:IP:PORT"; a VLESS or SOCKS hop that got through prints
// "tunneling request to tcp:DEST via IP:PORT"; a failure comes back as one text in the core's
// chained form ("... > dial tcp IP:PORT: i/o timeout"), which the inbound logs once.
#pragma once
#include <string>

#include "core.hpp"

namespace pelbux::standin {

struct DialResult {
    int fd = -1;
    bool reset = false;  // the failure was a reset: pass it on as one
    std::string error;
    bool xhttp_failed = false;  // an XHTTP connection whose request failed (logged already)
    bool ok() const { return fd >= 0; }
};

DialResult dial(Core& core, const std::string& outbound_tag, const Destination& dest, const std::string& sid,
                int depth = 0);

// The 16 bytes of a VLESS user id: a UUID as written, or the name-based id of a short text
// (SHA-1 over 16 zero bytes and the text, version 5), as the test kit's node derives it.
std::string vless_id_bytes(const std::string& id);

}  // namespace pelbux::standin
