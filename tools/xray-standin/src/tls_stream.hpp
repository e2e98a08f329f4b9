// TLS client for the VLESS outbounds. The stand-in does not judge the node's certificate (the
// test kit's nodes use generated ones); it only needs the encrypted stream. The stream is handed
// back as a plain socket (one end of a socket pair) so that chained dials can stack TLS on TLS.
#pragma once
#include <string>

#include "common/result.hpp"

namespace pelbux::standin {

// Runs the handshake on fd (owned from here on) with SNI server_name; on success returns the
// plaintext end, served by a pump thread until either side ends.
Result<int, std::string> tls_client(int fd, const std::string& server_name, int timeout_ms);

}  // namespace pelbux::standin
