#include "commands/desktop_tun/config/rung_label_table.hpp"

namespace pelbux::config {
namespace {

struct Table {
    std::mutex lock;
    std::vector<RungLabel> labels;
};

// Leaked on purpose: readers on other threads never race its destruction at exit.
Table& table() {
    static Table* const t = new Table;
    return *t;
}

}  // namespace

RungLabelGuard lock_rung_labels() {
    Table& t = table();
    return {std::unique_lock(t.lock), t.labels};
}

void replace_rung_labels(std::vector<RungLabel> labels) {
    std::vector<RungLabel> old;
    {
        auto g = lock_rung_labels();
        old = std::exchange(g.labels, std::move(labels));
    }
}

std::vector<RungLabel> read_rung_labels() {
    return lock_rung_labels().labels;
}

}  // namespace pelbux::config
