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

// A session token as the service issues it: the bearer-token characters (letters, digits, "-",
// ".", "_", "~", "+", "/", then "=" padding at the end only), 1 to 4096 of them. Anything else
// (a line break, a space, a quote) is refused before it reaches the store; the page checks the
// same rule.
inline constexpr size_t kTokenMaxBytes = 4096;
bool bearer_token_ok(std::string_view token);
inline constexpr std::string_view kTokenRefusedText = "токен сессии не похож на токен сервиса";

asio::awaitable<shell::Answer> secret_get_token(shell::AppHandle& app);
asio::awaitable<shell::Answer> secret_set_token(shell::AppHandle& app, std::string token);
asio::awaitable<shell::Answer> secret_clear_token(shell::AppHandle& app);

}  // namespace pelbux
