// Runs one pre-flight scan over COUNT endpoints FIRST, FIRST+1, ... (IPv4, port PORT) and prints
// what it found and held, as one JSON line: the time it took, the verdicts by name, the most
// attempts under way at once, and the most descriptors and threads and the largest resident
// size the process had meanwhile (sampled every 2 ms beside the scan).
//
//     pelbux-scan-probe FIRST COUNT PORT
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "commands/desktop_tun/ladder/preflight_scan.hpp"

namespace {

size_t entries(const char* dir) {
    size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

size_t rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            size_t kb = 0;
            status >> kb;
            return kb;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s FIRST COUNT PORT\n", argv[0]);
        return 2;
    }
    in_addr first{};
    if (inet_pton(AF_INET, argv[1], &first) != 1) return 2;
    const int count = std::stoi(argv[2]);
    const auto port = static_cast<uint16_t>(std::stoi(argv[3]));
    std::vector<pelbux::config::PreflightNode> nodes;
    for (int i = 0; i < count; ++i) {
        in_addr a{htonl(ntohl(first.s_addr) + static_cast<uint32_t>(i))};
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a, text, sizeof text);
        nodes.push_back({text, "node.example", port});
    }
    const size_t fds_before = entries("/proc/self/fd");
    const size_t threads_before = entries("/proc/self/task");
    const size_t rss_before = rss_kb();
    std::atomic<bool> done{false};
    std::atomic<size_t> fds_most{0}, threads_most{0}, rss_most{0};
    std::thread sampler([&] {
        while (!done.load()) {
            fds_most = std::max(fds_most.load(), entries("/proc/self/fd"));
            threads_most = std::max(threads_most.load(), entries("/proc/self/task"));
            rss_most = std::max(rss_most.load(), rss_kb());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    const auto out = pelbux::ladder::scan_nodes(nodes);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    done = true;
    sampler.join();
    std::map<std::string, int> verdicts;
    for (const auto& [key, v] : out.results) ++verdicts[std::string(pelbux::ladder::verdict_name(v.code))];
    std::string by_name;
    for (const auto& [name, n] : verdicts)
        by_name += (by_name.empty() ? "" : ",") + ("\"" + name + "\":" + std::to_string(n));
    // The sampler thread itself is one of the threads counted.
    std::printf("{\"ms\":%lld,\"entries\":%zu,\"verdicts\":{%s},\"peak_open\":%zu,\"open_cap\":%zu,"
                "\"fds_before\":%zu,\"fds_most\":%zu,\"threads_before\":%zu,\"threads_most\":%zu,"
                "\"rss_before_kb\":%zu,\"rss_most_kb\":%zu}\n",
                static_cast<long long>(took.count()), out.results.size(), by_name.c_str(), out.peak_open,
                pelbux::ladder::scan_open_cap(), fds_before, fds_most.load(), threads_before + 1,
                threads_most.load(), rss_before, rss_most.load());
    return 0;
}
