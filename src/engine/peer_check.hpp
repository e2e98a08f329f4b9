// Who may talk to the engine: root, and the members of the engine's group. Every connection's
// peer is asked of the kernel (SO_PEERCRED) when it connects, and the group is looked up then, so
// adding or removing a user takes effect at their next connection without a restart.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace pelbux::engine {

struct PeerVerdict {
    bool served = false;
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    // Why the peer was refused, for the technical log.
    std::string why;
};

// Served: the peer's user is root; its process's group is the group; or the passwd entry of its
// user has the group as primary or (through the group database) supplementary group. Blocking
// (the user and group databases may ask a network service).
PeerVerdict check_peer(int socket_fd, const std::string& group_name);

// The group's id, or nothing when the database has no such group.
std::optional<gid_t> group_id(const std::string& group_name);

}  // namespace pelbux::engine
