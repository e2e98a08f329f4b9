// The files of the core's two sockets before a start: the directory made root-only and checked
// as the run directory is, and what a killed core left there (the socket and the lock file the
// core keeps beside it) removed, so that a new core can listen on the same paths.
#pragma once
#include "commands/desktop_tun/config/core_sockets.hpp"
#include "commands/desktop_tun/session/error_seam.hpp"
#include "common/result.hpp"

namespace pelbux::session {

// FilesDamaged "каталог сокетов ядра {path}: {reason}" when a directory fails its checks, a path
// is too long for a Unix socket, or a leftover cannot be removed.
Result<void, DesktopError> clear_core_sockets(const config::CoreSockets& sockets);

}  // namespace pelbux::session
