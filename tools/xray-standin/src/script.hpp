// The test script: a JSON file named by XRAY_STANDIN_SCRIPT that tells the stand-in how to
// misbehave. Keys are documented in the README. "starts" holds per-start overrides: the n-th
// "run" of the same script file (counted in "<script>.starts") merges starts[n-1] over the base.
#pragma once
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "log.hpp"

namespace pelbux::standin {

struct TimedLine {
    int at_ms = 0;
    std::string text;
    Stream stream = Stream::Out;
};

struct OutboundBehaviour {
    enum class Kind { Ok, Silent, Reset, Refuse, Delay };
    Kind kind = Kind::Ok;
    int delay_ms = 0;
    // "cert:NAMES": the hop connects, but the server's certificate is valid only for NAMES, so
    // the handshake fails its check (the stand-in judges no real certificate).
    std::string cert_names;
};

struct Script {
    std::string tun = "create";  // "create", "persist", or "fail:ERRNO" (the device cannot be made)
    int tun_delay_ms = 0;
    bool up_line = true;
    std::optional<std::string> refuse;
    std::optional<int> exit_after_ms;
    int exit_code = 1;
    std::map<std::string, OutboundBehaviour> outbounds;
    std::set<std::string> api_fail;
    bool api_silent = false;
    std::vector<TimedLine> lines;
    std::string inject;  // FIFO path for lines written while running
    std::string record;  // file that receives the start's argv, cwd and environment
    std::string api_record;  // file that each `api bo` appends its argv and cwd to, one line each
    int dial_timeout_ms = 8000;
    int start_number = 0;  // 1 for the first run of this script file

    OutboundBehaviour behaviour(const std::string& tag) const;
};

// Reads the script of the environment (an empty script without the variable). count_start
// increments the start counter (only "run" does).
Result<Script, std::string> load_script(bool count_start);

}  // namespace pelbux::standin
