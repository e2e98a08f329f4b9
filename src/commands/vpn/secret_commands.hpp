// The interface keeps its session token in the desktop's secret store through these three
// commands. The token is never written to any log.
#pragma once
#include <string>
#include <string_view>

#include <asio.hpp>

#include "shell/core/app_handle.hpp"
#include "shell/core/call.hpp"

namespace pelbux {

inline constexpr std::string_view kJobSecretStore = "хранилище ключей";

asio::awaitable<shell::Answer> secret_get_token(shell::AppHandle& app);
asio::awaitable<shell::Answer> secret_set_token(shell::AppHandle& app, std::string token);
asio::awaitable<shell::Answer> secret_clear_token(shell::AppHandle& app);

}  // namespace pelbux
