// The network side of the probe runner and of local-exit supervision: the main round's targets
// through the core's probe gate, the control connect beside the tunnel, one attempt of the
// volume probe, the video-path check through the local exit and the direct check of the
// local-exit server. Each blocks for at most its budget and gives its outcome as a value; the
// decisions over these outcomes live with the runner.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/desktop_tun/config/phone_target.hpp"
#include "commands/desktop_tun/config/resolve.hpp"
#include "commands/desktop_tun/ladder/probe_decisions.hpp"
#include "commands/desktop_tun/ladder/probe_socket.hpp"
#include "commands/desktop_tun/ladder/probes.hpp"
#include "common/result.hpp"

namespace pelbux::ladder {

// A main probe target: kind 0 is the service's echo endpoint (the reply must carry the marker),
// 1 a connectivity-check host, 2 an address (no name lookup).
struct ProbeTarget {
    std::string_view host;
    std::string_view path;
    uint8_t kind = 0;
};
// The six targets in the order a round visits them.
const std::array<ProbeTarget, 6>& main_probe_targets();

struct VolumeMirror {
    std::string_view host;
    std::string_view path;
};
const std::array<VolumeMirror, 2>& volume_mirrors();
// The video service's public web host, checked when the local exit names no probe hosts.
std::string_view video_web_host();

// A target whose name did not resolve; the text is the resolver's.
struct TargetUnresolved {
    std::string text;
};
using TargetAnswer = std::variant<GatePassed, GateFailed, GateDown, TargetUnresolved>;

// One target of a main round: the name lookup (not for kind 2), then gate_connect with the
// deadline `budget` from now.
TargetAnswer probe_main_target(const ProbeTarget& target, const GateAccount& account,
                               milliseconds budget,
                               const config::Resolver& resolver = config::system_resolver());

// An ordinary TCP connect to address:port (host byte order) within the limit; the error's text.
Result<void, std::string> control_connect(uint32_t address, uint16_t port, milliseconds limit);

// The phone's SOCKS5 handshake, timed in whole milliseconds; or its error's text.
Result<uint64_t, std::string> phone_handshake_ms(const ValidatedPhoneProxy& phone);

// One attempt of the volume probe against host:port within `budget`: what came back, ready for
// judge_volume_attempt. Reading stops as soon as the verdict is plain (a bad status line, a short
// declared length, enough body bytes).
VolumeReply volume_attempt(std::string_view host, uint16_t port, std::string_view path,
                           milliseconds budget,
                           const config::Resolver& resolver = config::system_resolver());
// The same through the core's probe gate with the account: the mirror is reached on the
// current rung whatever the core's routing rules say of its name (the session's volume probe).
VolumeReply volume_attempt_through_gate(const GateAccount& account, std::string_view host,
                                        uint16_t port, std::string_view path, milliseconds budget);

// The check of the path to the video service through the local exit within `budget`: the probe
// hosts over TLS on `tls_port` until one completes its handshake, or, without hosts, the web
// host over plain HTTP on `http_port`. Every line it logs goes to `log`.
bool video_path_check(const std::vector<std::string>& hosts, milliseconds budget,
                      const std::function<void(const std::string&)>& log, uint16_t tls_port = 443,
                      uint16_t http_port = 80,
                      const config::Resolver& resolver = config::system_resolver());

// The direct check of the local-exit server: TLS with `sni` to host:port, then the pipelined
// keep-alive GET; the bytes it read, or why no GET ran.
Result<uint64_t, std::string> direct_exit_check(const std::string& host, uint16_t port,
                                                const std::string& sni,
                                                const config::Resolver& resolver =
                                                    config::system_resolver());
// More than 16383 bytes read: the local-exit server delivers.
bool direct_exit_good(uint64_t bytes);

}  // namespace pelbux::ladder
