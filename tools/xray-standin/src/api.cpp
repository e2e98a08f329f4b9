/*
 * Implements both ends of a one-line text exchange that sets or removes a balancer override. The
 * command side parses its arguments, dials a unix socket or an IPv4 address, sends one request
 * line and turns the one-line answer into an exit code. The serving side reads that line, consults
 * the scripted behaviours before the router, answers and closes the connection. Both use the same
 * line reader and magic word, so a change to the format must be made on both sides.
 */
#include "api.hpp"

#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "common/text.hpp"
#include "log.hpp"
#include "net.hpp"

namespace pelbux::standin {
namespace {

constexpr const char* kMagic = "STANDIN-API/1";

// The deadline covers the whole line, so a peer sending slowly cannot extend it byte by byte.
// Reading single bytes leaves anything after the newline unread. End of stream, a read error, a
// timeout or 1024 bytes without a newline all return false.
bool read_line(int fd, std::string& line, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    line.clear();
    while (line.size() < 1024) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !wait_readable(fd, static_cast<int>(left))) return false;
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) return false;
        if (c == '\n') return true;
        line += c;
    }
    return false;
}

}  // namespace

// Takes over fd: every path through here closes it, so the caller must not.
void api_serve(Core& core, int fd, const std::string& sid) {
    std::string line;
    if (!read_line(fd, line, 10000)) {
        ::close(fd);
        return;
    }
    std::istringstream in(line);
    // The fifth word exists to catch surplus input: any text after the target fills extra and the
    // request is refused.
    std::string magic, verb, balancer, target, extra;
    in >> magic >> verb >> balancer >> target >> extra;
    std::string answer;
    if (magic != kMagic || verb != "bo" || balancer.empty() || target.empty() || !extra.empty()) {
        answer = "error unknown request";
    } else if (core.script.api_silent) {
        // Scripted: the API accepts the request and never answers.
        wait_readable(fd, 600000);
        ::close(fd);
        return;
    } else if (core.script.api_fail.count(balancer)) {
        answer = "error app/router: failed to override balancer " + balancer + " (scripted failure)";
    } else if (auto err = core.router.override_balancer(balancer, target == "-" ? "" : target)) {
        // A target of "-" asks for removal. The router returns a text only on failure, and that
        // text is relayed to the client.
        answer = "error app/router: " + *err;
    } else {
        answer = "ok";
        log_info(sid + " app/router: balancer " + balancer +
                 (target == "-" ? std::string(" override removed") : " overridden to " + target));
    }
    write_all(fd, answer + "\n");
    ::close(fd);
}

// Returns 0 when the override was accepted, 1 when dialling, waiting or the request failed, and 2
// for unusable arguments.
int api_bo_command(const std::vector<std::string>& args) {
    std::string server, balancer, target;
    std::optional<int> timeout_s;
    bool remove = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A repeated flag, or -t or -b without a following value, matches no branch and ends in
        // the final return 2.
        if (text::starts_with(a, "--server=") && server.empty()) {
            server = a.substr(9);
        } else if (a == "-t" && !timeout_s && i + 1 < args.size()) {
            const std::string& t = args[++i];
            // At most four digits keeps both stoi and the later multiplication by 1000 within int:
            // 9999 becomes 9999000.
            if (t.empty() || t.size() > 4 || t.find_first_not_of("0123456789") != std::string::npos) return 2;
            timeout_s = std::stoi(t);
        } else if (a == "-b" && balancer.empty() && i + 1 < args.size()) {
            balancer = args[++i];
        } else if (a == "-r" && !remove) {
            remove = true;
        } else if (!a.empty() && a[0] != '-' && target.empty()) {
            target = a;
        } else {
            return 2;
        }
    }
    // Exactly one of -r and a target must be given: the comparison is true, and so refused, when
    // both or neither are present. A timeout of 0 then counts as 3 seconds.
    if (server.empty() || !timeout_s || balancer.empty() || remove == !target.empty()) return 2;
    int timeout_ms = (*timeout_s > 0 ? *timeout_s : 3) * 1000;
    auto started = std::chrono::steady_clock::now();
    Result<int, std::string> fd = unexpected(std::string());
    if (text::starts_with(server, "unix://")) {
        // gRPC's unix:///ABSOLUTE/PATH form.
        const std::string path = server.substr(7);
        if (path.empty() || path[0] != '/') return 2;
        fd = unix_connect(path, timeout_ms);
    } else {
        auto colon = server.rfind(':');
        if (colon == std::string::npos) return 2;
        std::string host = server.substr(0, colon), port_text = server.substr(colon + 1);
        // The length and digit checks run before stoi, so it cannot throw here. Ports 1 to 65535
        // pass.
        if (!text::parse_ipv4(host) || port_text.empty() || port_text.size() > 5 ||
            port_text.find_first_not_of("0123456789") != std::string::npos || std::stoi(port_text) > 65535 ||
            std::stoi(port_text) == 0)
            return 2;
        DialOptions opts;
        opts.timeout_ms = timeout_ms;
        auto tcp = tcp_connect(host, static_cast<uint16_t>(std::stoi(port_text)), opts);
        fd = tcp ? Result<int, std::string>(*tcp) : Result<int, std::string>(unexpected(tcp.error().text));
    }
    if (!fd) {
        write_line("failed to perform balancer override: failed to dial " + server + " > " + fd.error(), Stream::Err);
        return 1;
    }
    write_all(*fd, std::string(kMagic) + " bo " + balancer + " " + (remove ? "-" : target) + "\n");
    // Dialling and waiting share one budget: with 3000 ms and 1200 spent, 1800 remain. A spent
    // budget still gives the read 1 ms.
    int left = timeout_ms - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - started).count());
    std::string answer;
    bool got = read_line(*fd, answer, left > 0 ? left : 1);
    ::close(*fd);
    if (!got) {
        write_line("failed to perform balancer override: context deadline exceeded", Stream::Err);
        return 1;
    }
    if (answer == "ok") return 0;
    write_line("failed to perform balancer override: " + (text::starts_with(answer, "error ") ? answer.substr(6) : answer),
               Stream::Err);
    return 1;
}

}  // namespace pelbux::standin
