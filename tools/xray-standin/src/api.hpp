// Balancer overrides. The API inbound's connections that routing sends to the API tag speak a
// one-line protocol of this program's own (see the README):
//   request  "STANDIN-API/1 bo <balancer> <outbound>|-\n"
//   answer   "ok\n" or "error <text>\n"
// The "api bo" command line is the client side of it.
#pragma once
#include <string>
#include <vector>

#include "core.hpp"

namespace pelbux::standin {

void api_serve(Core& core, int fd, const std::string& sid);

// "xray api bo ..." with the arguments after "bo"; returns the exit status (0, 1, or 2 for a
// command line it does not take).
int api_bo_command(const std::vector<std::string>& args);

}  // namespace pelbux::standin
