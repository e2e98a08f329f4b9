// The process-wide rung label table: one RungLabel per rung of the last connect, read by the
// diagnostics report. Replaced whole at every connect; it outlives the session.
#pragma once
#include <mutex>
#include <vector>

#include "commands/desktop_tun/config/ladder.hpp"

namespace pelbux::config {

struct RungLabelGuard {
    std::unique_lock<std::mutex> lock;
    std::vector<RungLabel>& labels;
};
RungLabelGuard lock_rung_labels();
void replace_rung_labels(std::vector<RungLabel> labels);
// A copy taken under the lock.
std::vector<RungLabel> read_rung_labels();

}  // namespace pelbux::config
