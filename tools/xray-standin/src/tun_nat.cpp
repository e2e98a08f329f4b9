// The TUN packet loop. TCP is handed to the kernel's own stack by address rewriting: a segment
// from S:sp to D:dp that enters the device is written as F:fp -> A:L into a second, private
// device, where A is the device's address, L a local listener of this process and F:fp a
// stand-in peer that a host route places behind the private device; the listener's answers
// leave through the private device (F is reached there) and are rewritten back to D:dp -> S:sp
// and written into the device. The listener thus accepts one connection per flow, and the flow
// table tells which destination it was meant for. This keeps the stand-in free of a TCP
// implementation of its own. UDP is carried datagram by datagram (handle_udp).
//
// The private device is what keeps the device's counters true: the core writes into its TUN
// only what comes back to the applications and reads from it only what they send, so the
// kernel counts a download as received bytes and an upload as sent ones. Writing the rewritten
// segments back into the device itself would count every byte both ways.
#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "common/text.hpp"
#include "dns_outbound.hpp"
#include "inbounds.hpp"
#include "log.hpp"
#include "net.hpp"
#include "tun.hpp"

namespace pelbux::standin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kFirstFakePort = 10000;
constexpr uint16_t kLastFakePort = 64999;
constexpr auto kFlowIdle = std::chrono::seconds(300);
constexpr int kSniffWaitMs = 200;
// The stand-in peer, behind the private device: an address of the benchmarking range that no
// test network uses.
constexpr uint32_t kNatPeer = 0xC612FFFEu;  // 198.18.255.254

struct Flow {
    uint32_t src = 0, dst = 0;  // host order
    uint16_t sport = 0, dport = 0;
    Clock::time_point last{};
    bool used = false;
};

struct Nat {
    Core* core = nullptr;
    const Inbound* ib = nullptr;
    int tun = -1;
    int nat_dev = -1;  // the private device
    uint16_t listen_port = 0;
    std::mutex mu;
    std::map<std::tuple<uint32_t, uint16_t, uint32_t, uint16_t>, uint16_t> by_flow;
    std::vector<Flow> by_port = std::vector<Flow>(65536);
    uint16_t next_port = kFirstFakePort;
    TunAddress addr{};
    Clock::time_point addr_checked{};
    // UDP relays by flow: the socket that carries the flow's datagrams outside the device.
    std::map<std::tuple<uint32_t, uint16_t, uint32_t, uint16_t>, int> udp_flows;
};

constexpr int kUdpIdleMs = 30000;

uint32_t get32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint32_t sum16(const uint8_t* p, size_t n, uint32_t acc = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) acc += get16(p + i);
    if (n % 2) acc += uint32_t(p[n - 1]) << 8;
    return acc;
}
uint16_t fold(uint32_t acc) {
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    return static_cast<uint16_t>(~acc);
}

void fix_ip_checksum(uint8_t* ip, size_t ihl) {
    put16(ip + 10, 0);
    put16(ip + 10, fold(sum16(ip, ihl)));
}

void fix_l4_checksum(uint8_t* ip, size_t ihl, size_t total, int proto, size_t csum_offset) {
    uint8_t* l4 = ip + ihl;
    size_t len = total - ihl;
    put16(l4 + csum_offset, 0);
    uint32_t acc = sum16(ip + 12, 8);
    acc += static_cast<uint32_t>(proto) + static_cast<uint32_t>(len);
    put16(l4 + csum_offset, fold(sum16(l4, len, acc)));
}

std::string ip_text(uint32_t a) { return text::format_ipv4(a); }

void answer_echo(Nat& nat, uint8_t* pkt, size_t ihl, size_t total) {
    if (total < ihl + 8 || pkt[ihl] != 8) return;
    uint8_t src[4];
    std::memcpy(src, pkt + 12, 4);
    std::memcpy(pkt + 12, pkt + 16, 4);
    std::memcpy(pkt + 16, src, 4);
    pkt[8] = 64;
    pkt[ihl] = 0;  // echo reply
    put16(pkt + ihl + 2, 0);
    put16(pkt + ihl + 2, fold(sum16(pkt + ihl, total - ihl)));
    fix_ip_checksum(pkt, ihl);
    ssize_t w = ::write(nat.tun, pkt, total);
    (void)w;
}

// A datagram from src:sport to dst:dport written into the device.
void write_udp(Nat& nat, uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, const char* data, size_t n) {
    if (n > 65535 - 28) return;
    std::vector<uint8_t> pkt(28 + n);
    pkt[0] = 0x45;
    put16(&pkt[2], static_cast<uint16_t>(pkt.size()));
    pkt[8] = 64;
    pkt[9] = 17;
    put32(&pkt[12], src);
    put32(&pkt[16], dst);
    put16(&pkt[20], sport);
    put16(&pkt[22], dport);
    put16(&pkt[24], static_cast<uint16_t>(8 + n));
    std::memcpy(&pkt[28], data, n);
    fix_l4_checksum(pkt.data(), 20, pkt.size(), 17, 6);
    fix_ip_checksum(pkt.data(), 20);
    ssize_t w = ::write(nat.tun, pkt.data(), pkt.size());
    (void)w;
}

// The answers of one relayed flow, back into the device, until it has been idle a while.
void udp_answers(Nat* nat, int fd, std::tuple<uint32_t, uint16_t, uint32_t, uint16_t> key) {
    const auto [src, sport, dst, dport] = key;
    std::vector<char> buf(65536);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kUdpIdleMs) <= 0) break;
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        write_udp(*nat, dst, dport, src, sport, buf.data(), static_cast<size_t>(n));
    }
    std::lock_guard lock(nat->mu);
    nat->udp_flows.erase(key);
    ::close(fd);
}

// A datagram read from the device. To port 53 it is a question for the DNS outbound, where the
// client's configuration routes the device's port 53; any other is relayed from a socket of
// its own flow that leaves outside the device (the mark of the first outbound that has one),
// and the answers come back into the device from the datagram's destination.
void handle_udp(Nat& nat, const uint8_t* pkt, size_t ihl, size_t total) {
    if (total < ihl + 8) return;
    const uint8_t* udp = pkt + ihl;
    const uint32_t src = get32(pkt + 12), dst = get32(pkt + 16);
    const uint16_t sport = get16(udp), dport = get16(udp + 2);
    const size_t len = get16(udp + 4);
    if (len < 8 || ihl + len > total) return;
    std::string payload(reinterpret_cast<const char*>(udp + 8), len - 8);
    if (dport == 53) {
        // The lookup may wait on a resolver: off the packet loop.
        std::thread([&nat, src, sport, dst, q = std::move(payload)] {
            const std::string a = dns_answer(*nat.core, q);
            if (!a.empty()) write_udp(nat, dst, 53, src, sport, a.data(), a.size());
        }).detach();
        return;
    }
    const auto key = std::make_tuple(src, sport, dst, dport);
    int fd = -1;
    {
        std::lock_guard lock(nat.mu);
        if (auto it = nat.udp_flows.find(key); it != nat.udp_flows.end()) fd = it->second;
    }
    if (fd < 0) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        for (const auto& o : nat.core->cfg.outbounds) {
            if (!o.sockopt.mark) continue;
            const int mark = static_cast<int>(*o.sockopt.mark);
            (void)::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
            break;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(dst);
        to.sin_port = htons(dport);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            return;
        }
        {
            std::lock_guard lock(nat.mu);
            nat.udp_flows[key] = fd;
        }
        std::thread(udp_answers, &nat, fd, key).detach();
    }
    ssize_t w = ::send(fd, payload.data(), payload.size(), 0);
    (void)w;
}

// Finds or makes the stand-in port of a flow; 0 when the segment opens nothing.
uint16_t port_for(Nat& nat, uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, bool syn) {
    auto key = std::make_tuple(src, sport, dst, dport);
    auto now = Clock::now();
    std::lock_guard lock(nat.mu);
    if (auto it = nat.by_flow.find(key); it != nat.by_flow.end()) {
        nat.by_port[it->second].last = now;
        return it->second;
    }
    if (!syn) return 0;
    for (int tries = 0; tries <= kLastFakePort - kFirstFakePort; ++tries) {
        uint16_t p = nat.next_port;
        nat.next_port = p == kLastFakePort ? kFirstFakePort : static_cast<uint16_t>(p + 1);
        Flow& f = nat.by_port[p];
        if (f.used && now - f.last < kFlowIdle) continue;
        if (f.used) nat.by_flow.erase(std::make_tuple(f.src, f.sport, f.dst, f.dport));
        f = Flow{src, dst, sport, dport, now, true};
        nat.by_flow[key] = p;
        return p;
    }
    return 0;
}

// A segment read from the device (from_nat false: an application's, towards the core) or from
// the private device (the listener's answer to the stand-in peer).
void handle_tcp(Nat& nat, uint8_t* pkt, size_t ihl, size_t total, bool from_nat) {
    if (total < ihl + 20) return;
    uint8_t* tcp = pkt + ihl;
    uint32_t src = get32(pkt + 12), dst = get32(pkt + 16);
    uint16_t sport = get16(tcp), dport = get16(tcp + 2);
    uint8_t flags = tcp[13];
    const TunAddress& a = nat.addr;
    if (from_nat) {
        // The listener's answer to a stand-in peer: back to the original endpoints.
        if (dst != kNatPeer || sport != nat.listen_port) return;
        Flow f;
        {
            std::lock_guard lock(nat.mu);
            f = nat.by_port[dport];
            if (!f.used) return;
            nat.by_port[dport].last = Clock::now();
        }
        put32(pkt + 12, f.dst);
        put16(tcp, f.dport);
        put32(pkt + 16, f.src);
        put16(tcp + 2, f.sport);
    } else {
        bool syn = (flags & 0x02) && !(flags & 0x10);
        uint16_t p = port_for(nat, src, sport, dst, dport, syn);
        if (p == 0) return;
        put32(pkt + 12, kNatPeer);
        put16(tcp, p);
        put32(pkt + 16, a.addr);
        put16(tcp + 2, nat.listen_port);
    }
    fix_l4_checksum(pkt, ihl, total, 6, 16);
    fix_ip_checksum(pkt, ihl);
    ssize_t w = ::write(from_nat ? nat.tun : nat.nat_dev, pkt, total);
    (void)w;
}

void packet_loop(Nat* nat, bool from_nat) {
    std::vector<uint8_t> buf(65536);
    const int fd = from_nat ? nat->nat_dev : nat->tun;
    while (true) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        auto total = static_cast<size_t>(n);
        uint8_t* pkt = buf.data();
        if (total < 20 || (pkt[0] >> 4) != 4) continue;  // IPv4 only
        size_t ihl = static_cast<size_t>(pkt[0] & 0x0F) * 4;
        size_t len = get16(pkt + 2);
        if (ihl < 20 || len < ihl || len > total) continue;
        total = len;
        if ((get16(pkt + 6) & 0x3FFF) != 0) continue;  // fragments are not reassembled
        if (from_nat) {
            if (pkt[9] == 6) handle_tcp(*nat, pkt, ihl, total, true);
            continue;
        }
        auto now = Clock::now();
        if (nat->addr.addr == 0 || now - nat->addr_checked > std::chrono::seconds(1)) {
            // The client gives the device its address after it appeared; look again now and then.
            if (auto t = tun_address(nat->ib->tun_name)) nat->addr = *t;
            nat->addr_checked = now;
        }
        if (pkt[9] == 1) answer_echo(*nat, pkt, ihl, total);
        else if (pkt[9] == 6 && nat->addr.addr != 0) handle_tcp(*nat, pkt, ihl, total, false);
        else if (pkt[9] == 17) handle_udp(*nat, pkt, ihl, total);
    }
}

// The private device's name: the device's own with a mark of its own, within the name limit.
std::string nat_device_name(const std::string& tun) { return tun.substr(0, IFNAMSIZ - 3) + "-n"; }

// The host route that puts the stand-in peer behind the private device. It goes into the local
// table, which the kernel consults before the main one (where the client's split routes would
// catch the peer's address) and which the client and its tests leave alone.
Result<void, std::string> route_peer_to(const std::string& dev) {
    const std::string where = "add route " + ip_text(kNatPeer) + " dev " + dev + " table local: ";
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
    const bool found = s >= 0 && ::ioctl(s, SIOCGIFINDEX, &ifr) == 0;
    const int ierr = errno;
    if (s >= 0) ::close(s);
    if (!found) return unexpected(where + text::os_error_text(ierr));
    const int index = ifr.ifr_ifindex;

    struct {
        nlmsghdr h;
        rtmsg r;
        char attrs[64];
    } req{};
    req.h.nlmsg_type = RTM_NEWROUTE;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK;
    req.h.nlmsg_seq = 1;
    req.r.rtm_family = AF_INET;
    req.r.rtm_dst_len = 32;
    req.r.rtm_table = RT_TABLE_LOCAL;
    req.r.rtm_protocol = RTPROT_BOOT;
    req.r.rtm_scope = RT_SCOPE_LINK;
    req.r.rtm_type = RTN_UNICAST;
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    auto add_attr = [&](unsigned short type, const void* data, size_t len) {
        auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.h.nlmsg_len));
        a->rta_type = type;
        a->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
        std::memcpy(RTA_DATA(a), data, len);
        req.h.nlmsg_len = NLMSG_ALIGN(req.h.nlmsg_len) + RTA_ALIGN(a->rta_len);
    };
    const uint32_t dst = htonl(kNatPeer);
    add_attr(RTA_DST, &dst, sizeof dst);
    add_attr(RTA_OIF, &index, sizeof index);

    int nl = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (nl < 0) return unexpected(where + text::os_error_text(errno));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        const int err = errno;
        ::close(nl);
        return unexpected(where + text::os_error_text(err));
    }
    char buf[512];
    const ssize_t n = ::recv(nl, buf, sizeof buf, 0);
    const int rerr = errno;
    ::close(nl);
    if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) return unexpected(where + text::os_error_text(rerr));
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
    if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (e->error != 0) return unexpected(where + text::os_error_text(-e->error));
    }
    return {};
}

void tun_connection(Nat* nat, int fd, uint16_t fake_port) {
    Flow f;
    {
        std::lock_guard lock(nat->mu);
        f = nat->by_port[fake_port];
    }
    if (!f.used) {
        ::close(fd);
        return;
    }
    Destination dest{ip_text(f.dst), f.dport};
    std::string first, sniffed;
    if (nat->ib->sniff && wait_readable(fd, kSniffWaitMs)) {
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) first.assign(buf, static_cast<size_t>(n));
        sniffed = sniff_domain(first, nat->ib->dest_override);
    }
    // Without routeOnly the sniffed name also becomes the destination, as in the core.
    if (!sniffed.empty() && !nat->ib->route_only) dest.host = sniffed;
    serve_connection(*nat->core, *nat->ib, fd, dest, {}, ip_text(f.src) + ":" + std::to_string(f.sport), first, sniffed);
}

void nat_accept_loop(Nat* nat, int lfd) {
    while (true) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            return;
        }
        std::thread(tun_connection, nat, fd, ntohs(sa.sin_port)).detach();
    }
}

}  // namespace

Result<void, std::string> start_tun_inbound(Core& core, const Inbound& ib, int tun_fd) {
    const std::string nat_name = nat_device_name(ib.tun_name);
    auto nat_fd = create_tun(nat_name, ib.mtu, false);
    if (!nat_fd) return unexpected(nat_fd.error());
    // The carrier listener takes only what comes in through the private device: no other program
    // on the machine can reach it, as nothing can reach the real core's user-space stack.
    auto lfd = tcp_listen("0.0.0.0", 0, nat_name);
    if (!lfd) return unexpected("proxy/tun: " + lfd.error());
    if (auto routed = route_peer_to(nat_name); !routed) return unexpected("proxy/tun: " + routed.error());
    auto* nat = new Nat;  // lives as long as the process
    nat->core = &core;
    nat->ib = &ib;
    nat->tun = tun_fd;
    nat->nat_dev = *nat_fd;
    nat->listen_port = local_port(*lfd);
    std::thread(packet_loop, nat, false).detach();
    std::thread(packet_loop, nat, true).detach();
    std::thread(nat_accept_loop, nat, *lfd).detach();
    return {};
}

}  // namespace pelbux::standin
