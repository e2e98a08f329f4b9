/*
 * Finds the physical way out of the machine and turns server names into IPv4 addresses.
 * main_interface builds on default_route: it takes the device of the default route, refuses tunnel
 * devices and reads the device's own address from `ip` output. Both pick values out of that output
 * by the keyword before them. resolve_ipv4 works apart from them, through a resolver that the
 * caller can replace.
 */
#include "commands/desktop_tun/session/uplink.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "commands/desktop_tun/session/lower_text.hpp"
#include "common/text.hpp"

namespace pelbux::session {
namespace {

// A failure of ip that nothing classified is a network problem from the caller's point of view.
DesktopError as_network(DesktopError e) {
    // Other kinds were set by a more specific classification and pass through unchanged.
    if (e.kind == ErrorKind::ConnectFailed) e.kind = ErrorKind::Network;
    return e;
}

std::optional<std::string> word_after(const std::vector<std::string>& words, std::string_view key) {
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] == key) {
            if (i + 1 < words.size()) return words[i + 1];
            return std::nullopt;  // only the first occurrence counts
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> split_words(const std::string& s) {
    std::vector<std::string> words;
    size_t i = 0;
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (i < s.size()) {
        while (i < s.size() && space(s[i])) ++i;
        size_t start = i;
        while (i < s.size() && !space(s[i])) ++i;
        // Leading or trailing white space gives no empty word, so word_after can rely on the value
        // directly following its key.
        if (i > start) words.push_back(s.substr(start, i - start));
    }
    return words;
}

Result<DefaultRoute, DesktopError> default_route(CommandRunner& runner) {
    auto out = run_command_logged(runner, {"ip", {"route", "show", "default"}});
    if (!out) return unexpected(as_network(std::move(out).error()));
    const std::string& text = *out;
    auto fail = [&](std::string_view what) {
        return make_error(ErrorKind::Network,
                          "ip route show default не дал " + std::string(what) + ": " + text);
    };
    std::optional<std::string> line;
    size_t start = 0;
    // When the last line has no newline, end becomes text.size() and start moves one past it,
    // which ends the loop; empty output passes once with an empty line.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string l = text.substr(start, end - start);
        // The first matching line wins, in the order `ip` prints them.
        if (text::starts_with(l, "default ")) {
            line = std::move(l);
            break;
        }
        start = end + 1;
    }
    if (!line) return unexpected(fail("строки default"));
    auto words = split_words(*line);
    auto gateway = word_after(words, "via");
    // A gateway is required: a route such as "default dev ppp0", with no "via", ends in a Network
    // error.
    if (!gateway) return unexpected(fail("шлюза"));
    auto device = word_after(words, "dev");
    if (!device) return unexpected(fail("интерфейса"));
    return DefaultRoute{*gateway, *device};
}

Result<Uplink, DesktopError> main_interface(CommandRunner& runner) {
    auto route = default_route(runner);
    if (!route) return unexpected(std::move(route).error());
    const std::string& device = route->device;
    std::string lower = to_lower_unicode(device);
    // Traffic bound to a tunnel device would go back into the tunnel. The match is by prefix on
    // the lowercased name, so "tun0" and "Wintun1" are both refused. The name from tun_device_name
    // must keep matching one of these prefixes.
    for (std::string_view prefix : {"tun", "wintun", "pelbux", "utun"}) {
        if (text::starts_with(lower, prefix)) {
            return unexpected(make_error(
                ErrorKind::Network,
                "default route ведёт в TUN-устройство " + device + " — привязка к нему запрещена"));
        }
    }
    auto out = run_command_logged(runner, {"ip", {"-4", "-o", "addr", "show", device}});
    if (!out) return unexpected(as_network(std::move(out).error()));
    // The first "inet" word decides, so an interface with several addresses yields the one listed
    // first.
    auto address = word_after(split_words(*out), "inet");
    if (!address) {
        return unexpected(make_error(
            ErrorKind::Network, "у интерфейса " + device + " не разобран IPv4-адрес: " + *out));
    }
    return Uplink{device, address->substr(0, address->find('/'))};
}

Result<std::vector<ResolvedAddress>, std::string> system_resolve(const std::string& host,
                                                                 uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One socket type keeps getaddrinfo from returning the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        // With EAI_SYSTEM the real cause is in errno, which must be read before another call can
        // change it.
        std::string err = rc == EAI_SYSTEM ? text::os_error_text(errno) : std::string(::gai_strerror(rc));
        return unexpected(std::move(err));
    }
    std::vector<ResolvedAddress> out;
    for (addrinfo* p = res; p; p = p->ai_next) {
        ResolvedAddress r;
        if (p->ai_family == AF_INET && p->ai_addr) {
            r.ipv4 = true;
            const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
            std::memcpy(r.address.data(), &sin->sin_addr, 4);
        }
        // Answers of other families are kept with ipv4 false, so the list still shows that the
        // name resolved.
        out.push_back(r);
    }
    ::freeaddrinfo(res);
    return out;
}

Result<Ipv4, DesktopError> resolve_ipv4(const std::string& host, uint16_t port,
                                        const HostResolver& resolver) {
    // The resolver would read a name only up to a NUL, and no host name holds a control
    // character: such a name resolves nothing, instead of resolving a part of it.
    if (text::has_control(host)) {
        return unexpected(make_error(ErrorKind::Network,
                                     "имя узла " + host + " не разрешается: управляющий символ в имени"));
    }
    // An address written as digits is returned without calling the resolver, and the port plays no
    // part.
    if (auto literal = text::parse_ipv4(host)) return *literal;
    auto answers = resolver(host, port);
    if (!answers) {
        return unexpected(make_error(ErrorKind::Network,
                                     "имя узла " + host + " не разрешается: " + answers.error()));
    }
    for (const auto& a : *answers) {
        if (a.ipv4) return a.address;
    }
    // Reached when the lookup succeeded but its list is empty or holds no IPv4 answer; a failed
    // lookup has returned its own text above.
    return unexpected(make_error(ErrorKind::Network, "у узла " + host + " нет IPv4-адреса"));
}

std::string tun_device_name() {
    return "pelbux0";
}

bool is_private_lan_ipv4(const Ipv4& a) {
    if (a[0] == 10) return true;
    // The mask keeps the upper four bits, so the second octet may be 16 to 31: 31 & 0xF0 is 16,
    // while 32 & 0xF0 is 32.
    if (a[0] == 172 && (a[1] & 0xF0) == 16) return true;
    if (a[0] == 192 && a[1] == 168) return true;
    if (a[0] == 169 && a[1] == 254) return true;
    // The upper two bits must be 01, so the second octet may be 64 to 127: 127 & 0xC0 is 64, while
    // 128 & 0xC0 is 128.
    if (a[0] == 100 && (a[1] & 0xC0) == 64) return true;
    return false;
}

}  // namespace pelbux::session
