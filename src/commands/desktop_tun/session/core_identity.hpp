// Who the core runs as. It parses the network's bytes, so it holds nothing of root but what its
// TUN device and the mark on its sockets need (CAP_NET_ADMIN), can gain nothing by an exec, and
// runs as a system user of its own when one exists and can reach its program and assets. Else
// it runs as root's uid with that one capability: it still owns root's files, but has no power
// over anyone else's, over other processes or over the kernel.
#pragma once
#include <linux/capability.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "commands/desktop_tun/session/error_seam.hpp"
#include "common/process.hpp"
#include "common/result.hpp"

namespace pelbux::session {

inline constexpr uint64_t kCoreCapabilities = uint64_t{1} << CAP_NET_ADMIN;

struct CoreIdentity {
    std::optional<uid_t> uid;  // the core's own user; nothing: root's uid
    gid_t gid = 0;
    std::string user;          // the user wanted (empty: none)
    std::string fallback;      // why root's uid is used although a user was wanted
    // Whether the engine confines the core at all: only a root engine can (and must).
    bool confined = false;
};

// The system user the core should run as: the build's own (test binaries: their hook's, or
// none).
std::string wanted_core_user();

// Decides the identity for a start of program with its assets: the wanted user when it exists
// and, as that user, can run the program, enter the asset directory and open the TUN device.
CoreIdentity core_identity(const std::string& program, const std::string& assets);

// Gives the core what it must reach as that identity: the run directory holding the
// configuration searchable by its group alone (0710), the configuration readable by that group
// (0640, root's still), the socket directory its own (0700). For root's uid they stay root's
// alone as written, and a socket directory an earlier core's user was given is root's again.
// FilesDamaged "файлы ядра {path}: {reason}".
Result<void, DesktopError> hand_core_files(const CoreIdentity& who, const std::string& config_path);

// The spawn's confinement for that identity; nothing for an engine that is not root.
std::optional<process::Confinement> core_confinement(const CoreIdentity& who,
                                                     const std::string& config_path);

}  // namespace pelbux::session
