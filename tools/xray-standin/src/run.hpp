// "xray run": check the configuration, bind the inbounds, create the TUN device, then serve until
// killed. As the core does, it prints its version line first; a failure before serving prints
// "Failed to start: <cause>" on standard output and exits 23 for a refused configuration, 255 for
// an inbound that cannot listen or a device that cannot be made.
#pragma once
#include <string>

namespace pelbux::standin {

inline constexpr int kStartFailure = 23;     // the configuration is refused
inline constexpr int kServerStartFailure = 255;  // listening or the device failed
inline constexpr const char* kVersionLine = "Xray 0.0.0-standin (PELBUX stand-in core for tests) linux/amd64";

int run_core(const std::string& config_path, bool test_only);

// Appends {"api":[ARGV…],"cwd":TEXT} to the script's api_record file, when it names one.
void record_api_call();

}  // namespace pelbux::standin
