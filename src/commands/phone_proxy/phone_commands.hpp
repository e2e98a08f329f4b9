// The four phone-mode commands: the settings (synchronous; they touch the small file on the main
// thread), the full test and the gateway detection (asynchronous; their socket and program work
// runs on the blocking pool).
#pragma once
#include <optional>
#include <string>

#include <asio.hpp>

#include "commands/desktop_tun/session/command_runner.hpp"
#include "commands/phone_proxy/phone_proxy.hpp"
#include "shell/core/app_handle.hpp"
#include "shell/core/call.hpp"

namespace pelbux::phone {

// Neither answers the stored password (phone_proxy_answer). `password`: none when the caller
// left it out, which keeps the stored one for the stored login (with_password).
shell::Answer get_phone_proxy(shell::AppHandle& app);
shell::Answer set_phone_proxy(shell::AppHandle& app, PhoneProxy input,
                              std::optional<std::string> password);
asio::awaitable<shell::Answer> test_phone_proxy(shell::AppHandle& app, PhoneProxy input,
                                                std::optional<std::string> password);
asio::awaitable<shell::Answer> detect_phone_gateway(shell::AppHandle& app);

// The default route's gateway when it is a private local-network IPv4 address, as `ip` printed
// it; nothing in every other case. Blocking.
std::optional<std::string> phone_gateway(session::CommandRunner& runner);

}  // namespace pelbux::phone
