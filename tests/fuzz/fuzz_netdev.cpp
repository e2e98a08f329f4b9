// The kernel's per-interface table as the traffic command reads it, through the parser directly
// and through the file reader and the command's answer (an in-memory file stands in for the
// table's path).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "commands/traffic/traffic_counters.hpp"
#include "common/json_read.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace pelbux;

std::string table_path(std::string_view bytes, int& fd) {
    fd = ::memfd_create("net-dev", MFD_CLOEXEC);
    PELBUX_FUZZ_CHECK(fd >= 0);
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        PELBUX_FUZZ_CHECK(n > 0);
        off += static_cast<size_t>(n);
    }
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view table = fuzz::as_text(data, size);
    // The tunnel's name, a usual one, the empty name, and the name of the first line's entry.
    std::string first_name(table.substr(0, table.find(':')));
    for (std::string_view name : {std::string_view("pelbux0"), std::string_view("lo"),
                                  std::string_view(""), std::string_view(first_name)}) {
        (void)traffic::parse_netdev(table, name);
    }

    int fd = -1;
    const std::string path = table_path(table, fd);
    const auto direct = traffic::parse_netdev(table, "pelbux0");
    const auto read = traffic::read_netdev_counters("pelbux0", path);
    PELBUX_FUZZ_CHECK(direct.has_value() == read.has_value());
    if (direct) PELBUX_FUZZ_CHECK(direct->rx == read->rx && direct->tx == read->tx);
    const auto value = traffic::tunnel_traffic_value(path);
    PELBUX_FUZZ_CHECK(value.is_null() == !direct.has_value());
    if (direct) {
        PELBUX_FUZZ_CHECK(value["rx"] == direct->rx && value["tx"] == direct->tx);
        PELBUX_FUZZ_CHECK(json_read::parse(json_read::dump_compact(value)).has_value());
    }
    ::close(fd);
    return 0;
}
