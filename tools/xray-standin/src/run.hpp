// "xray run": check the configuration, bind the inbounds, create the TUN device, then serve until
// killed. Any failure before that prints "Failed to start: <cause>" and exits 23.
#pragma once
#include <string>

namespace pelbux::standin {

inline constexpr int kStartFailure = 23;
inline constexpr const char* kVersionLine = "Xray 0.0.0-standin (PELBUX stand-in core for tests) linux/amd64";

int run_core(const std::string& config_path, bool test_only);

// Appends {"api":[ARGV…],"cwd":TEXT} to the script's api_record file, when it names one.
void record_api_call();

}  // namespace pelbux::standin
