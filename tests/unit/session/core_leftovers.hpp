// What a killed core leaves in its socket directory (below a run directory): its two sockets and
// the lock file beside each, here as plain files.
#pragma once
#include <sys/stat.h>

#include <string>

#include "support/temp_dir.hpp"

namespace pelbux::session::testing {

// Makes run_dir/core (0700) with the four leftovers; gives the directory.
inline std::string leave_killed_core_sockets(pelbux::test::TempDir& run_dir) {
    const std::string dir = run_dir.path() + "/core";
    ::mkdir(dir.c_str(), 0700);
    for (const char* name : {"api.sock", "api.sock.lock", "probe.sock", "probe.sock.lock"})
        run_dir.file(std::string("core/") + name, "left by a killed core");
    return dir;
}

}  // namespace pelbux::session::testing
