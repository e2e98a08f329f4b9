/*
 * Decides from the kernel's record of a socket's peer whether that peer is served, trying the
 * cheapest test first: root, then the process's own group, then the user and group databases. The
 * verdict starts as a refusal, and the first test that passes ends the check. Nothing is cached,
 * so a peer other than root has the group looked up afresh on each call.
 */
#include "engine/peer_check.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "common/text.hpp"

namespace pelbux::engine {
namespace {

// getpwuid_r and getgrnam_r want a buffer of the system's suggested size, larger on ERANGE.
template <class Entry, class Lookup>
std::optional<Entry> lookup_entry(Lookup lookup, std::vector<char>& buf) {
    // The passwd size is the first guess for group entries too; sysconf answers -1 when it has no
    // suggestion, and 16384 is used then.
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    buf.resize(hint > 0 ? static_cast<size_t>(hint) : 16384);
    for (int tries = 0; tries < 8; ++tries) {
        Entry entry{};
        Entry* found = nullptr;
        int rc = lookup(&entry, buf.data(), buf.size(), &found);
        if (rc == ERANGE) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // A return of 0 without a result means no such entry; that and a real error both come back
        // as nothing.
        if (rc != 0 || !found) return std::nullopt;
        return entry;
    }
    return std::nullopt;
}

bool passwd_has_group(uid_t uid, gid_t group, std::string& why) {
    // Has to outlive `pw`: pw_name points into it and is read by getgrouplist below.
    std::vector<char> buf;
    auto pw = lookup_entry<passwd>(
        [uid](passwd* e, char* b, size_t n, passwd** r) { return ::getpwuid_r(uid, e, b, n, r); }, buf);
    if (!pw) {
        why = "no passwd entry";
        return false;
    }
    if (pw->pw_gid == group) return true;
    std::vector<gid_t> groups(64);
    for (int tries = 0; tries < 8; ++tries) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<size_t>(count));
            for (gid_t g : groups) {
                if (g == group) return true;
            }
            why = "not in the group";
            return false;
        }
        // On a short array glibc puts the needed number in `count`: with 100 groups the first call
        // fails at 64 and the second runs with 100.
        groups.resize(static_cast<size_t>(count) > groups.size() ? static_cast<size_t>(count)
                                                                  : groups.size() * 2);
    }
    why = "its groups could not be read";
    return false;
}

// The group's entry; its member names live in `buf`.
std::optional<group> group_entry(const std::string& group_name, std::vector<char>& buf) {
    return lookup_entry<group>(
        [&group_name](group* e, char* b, size_t n, group** r) {
            return ::getgrnam_r(group_name.c_str(), e, b, n, r);
        },
        buf);
}

}  // namespace

std::optional<gid_t> group_id(const std::string& group_name) {
    std::vector<char> buf;
    auto gr = group_entry(group_name, buf);
    if (!gr) return std::nullopt;
    return gr->gr_gid;
}

PeerVerdict check_peer(int socket_fd, const std::string& group_name) {
    PeerVerdict v;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        v.why = "SO_PEERCRED: " + text::os_error_text(errno);
        return v;
    }
    v.pid = cred.pid;
    v.uid = cred.uid;
    v.gid = cred.gid;
    // Comes before the group lookup, so root is served even where the group does not exist.
    if (cred.uid == 0) {
        v.served = true;
        return v;
    }
    auto group = group_id(group_name);
    if (!group) {
        v.why = "the group " + group_name + " does not exist";
        return v;
    }
    if (cred.gid == *group) {
        v.served = true;
        return v;
    }
    // The credentials carry one gid and no supplementary groups, so membership is read from the
    // databases.
    v.served = passwd_has_group(cred.uid, *group, v.why);
    return v;
}

}  // namespace pelbux::engine
