// The engine's own NAT table that hands every TCP connection leaving on the tunnel's device a
// fresh random source port.
//
// The core's user-space TCP stack always closes first and keeps the address pair in TIME_WAIT for
// a minute, dropping a new SYN on it. Every tunnelled connection has the device's address as its
// source, so a program that takes a random source port (bind to port 0, as browsers and many
// libraries do) meets a pair the core still holds within that minute and its connection is never
// answered. The kernel's NAT with fully random ports picks a port whose pair its own connection
// tracking does not hold, and that tracking keeps closed pairs longer than the core does. (A
// program that takes the same port again within that time makes the tracking forget the older
// pair, so at high rates of new connections a rare one still meets a pair the core holds.)
//
// The table is of its own name, so that its removal is one atomic `nft delete table` that never
// touches the machine's own rules; its rule matches the device by name and so outlives a rebuild
// that recreates the device.
#pragma once
#include <string>
#include <string_view>

#include "commands/desktop_tun/session/command_runner.hpp"
#include "commands/desktop_tun/session/engine_log.hpp"

namespace pelbux::session {

inline constexpr std::string_view kPortNatTable = "pelbux_ports";

// The nft script that replaces the table in one transaction (an older copy goes with it).
std::string port_nat_script(const std::string& tun);

// Adds the table. A missing nft or a refused table does not stop the session: one line goes to
// the session log, the detail to the technical log, and false comes back.
bool install_port_nat(CommandRunner& runner, const std::string& tun, EngineLog* log);

// Deletes the table when it is there; quiet, as it may be gone already.
void remove_port_nat(CommandRunner& runner);

}  // namespace pelbux::session
