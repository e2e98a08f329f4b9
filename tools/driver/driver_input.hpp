// The driver's input loop: one JSON object per line, each turned into what the page, a second
// start, the window or the tray would do.
#pragma once
#include <chrono>
#include <memory>

#include "shell/headless/headless_shell.hpp"

namespace pelbux::driver {

inline constexpr auto kPendingAnswerWait = std::chrono::seconds(60);

// Reads stdin to its end, then waits for pending answers (bounded).
void run_input(headless::HeadlessShell& shell, std::shared_ptr<headless::OutputWriter> out,
               bool wait_for_tray);

}  // namespace pelbux::driver
