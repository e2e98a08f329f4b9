/*
 * Creates and configures a TUN interface through ioctls, and looks up the IPv4 address an
 * interface currently has. create_tun attaches a descriptor to the named device first, since the
 * MTU and flag requests that follow find the interface by that name. On success the caller owns
 * the descriptor; without persist, the device disappears when it is closed.
 */
#include "tun.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.hpp"
#include "net.hpp"

namespace pelbux::standin {
namespace {

ifreq request_for(const std::string& name) {
    ifreq ifr{};
    // The structure is zeroed and at most 15 characters are copied, so the name stays terminated;
    // a longer one is cut.
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    return ifr;
}

// Go's text of an errno (golang.org/x/sys/unix's table): the C library's words, lower-case.
std::string go_errno_text(int err) {
    std::string t = text::os_error_text(err);
    // Only the first letter changes: 'N' (78) plus 32 is 'n' (110).
    if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] + 32);
    return t;
}

}  // namespace

Result<int, std::string> create_tun(const std::string& name, int mtu, bool persist) {
    // The core opens the device and sets it up (proxy/tun/tun_linux.go) and hands the bare
    // error of the call that failed back up, unwrapped.
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return unexpected(go_errno_text(errno));
    ifreq ifr = request_for(name);
    // IFF_NO_PI drops the four-byte packet header, so reads and writes on the descriptor carry
    // bare IP packets.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        // Saved first because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return unexpected(go_errno_text(err));
    }
    if (persist) ::ioctl(fd, TUNSETPERSIST, 1);
    // This socket carries no traffic; it is merely the handle that interface ioctls need.
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq m = request_for(name);
    m.ifr_mtu = mtu;
    if (s < 0 || ::ioctl(s, SIOCSIFMTU, &m) != 0) {
        int err = errno;
        if (s >= 0) ::close(s);
        ::close(fd);
        return unexpected(go_errno_text(err));
    }
    ifreq f = request_for(name);
    if (::ioctl(s, SIOCGIFFLAGS, &f) == 0) {
        // Added to the flags just read, so those already set survive.
        f.ifr_flags = static_cast<short>(f.ifr_flags | IFF_UP | IFF_RUNNING);
        if (::ioctl(s, SIOCSIFFLAGS, &f) != 0) {
            int err = errno;
            ::close(s);
            ::close(fd);
            return unexpected(go_errno_text(err));
        }
    }
    ::close(s);
    return fd;
}

std::optional<TunAddress> tun_address(const std::string& name) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::nullopt;
    ifreq a = request_for(name);
    ifreq m = request_for(name);
    bool ok = ::ioctl(s, SIOCGIFADDR, &a) == 0 && ::ioctl(s, SIOCGIFNETMASK, &m) == 0;
    ::close(s);
    if (!ok) return std::nullopt;
    TunAddress t;
    t.addr = ntohl(reinterpret_cast<sockaddr_in*>(&a.ifr_addr)->sin_addr.s_addr);
    uint32_t mask = ntohl(reinterpret_cast<sockaddr_in*>(&m.ifr_netmask)->sin_addr.s_addr);
    t.prefix = __builtin_popcount(mask);
    return t;
}

}  // namespace pelbux::standin
