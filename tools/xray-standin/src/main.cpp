// The stand-in for the proxy core (tests and development only; never installed).
#include <csignal>
#include <string>
#include <vector>

#include "api.hpp"
#include "log.hpp"
#include "run.hpp"

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  xray run -c PATH\n"
    "  xray run -test -c PATH\n"
    "  xray api bo --server=(unix:///PATH | IP:PORT) -t SECONDS -b BALANCER OUTBOUND\n"
    "  xray api bo --server=(unix:///PATH | IP:PORT) -t SECONDS -b BALANCER -r\n"
    "  xray version";

int usage() {
    pelbux::standin::write_line(kUsage, pelbux::standin::Stream::Err);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace pelbux::standin;
    // Sockets must never raise SIGPIPE; the log writer re-raises it for the output pipe itself.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args == std::vector<std::string>{"version"}) {
        write_line(kVersionLine);
        return 0;
    }
    if (args.size() == 3 && args[0] == "run" && args[1] == "-c" && !args[2].empty()) return run_core(args[2], false);
    if (args.size() == 4 && args[0] == "run" && args[1] == "-test" && args[2] == "-c" && !args[3].empty())
        return run_core(args[3], true);
    if (args.size() >= 2 && args[0] == "api" && args[1] == "bo") {
        record_api_call();
        int rc = api_bo_command(std::vector<std::string>(args.begin() + 2, args.end()));
        return rc == 2 ? usage() : rc;
    }
    return usage();
}
