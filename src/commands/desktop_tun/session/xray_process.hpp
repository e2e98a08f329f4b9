// The core process: finding its program, starting it with the session's configuration, the
// 250 ms watch for an immediate exit, and the shared cell that holds the running process.
#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/desktop_tun/session/engine_log.hpp"
#include "commands/desktop_tun/session/error_seam.hpp"
#include "commands/desktop_tun/session/xray_counters.hpp"
#include "common/process.hpp"
#include "common/result.hpp"

namespace pelbux::session {

inline constexpr const char* kXrayProgramNames[] = {"xray-x86_64-unknown-linux-gnu", "xray"};
// An exit within this time means the core refused its configuration. The watch ends sooner
// when the core says it has started: by then it has taken its configuration and started every
// inbound and outbound, and a connect need not wait out the rest of the time.
inline constexpr std::chrono::milliseconds kEarlyExitWatch{250};
// The watch looks at the process at least this often.
inline constexpr std::chrono::milliseconds kEarlyExitStep{25};

// The core's line saying that it started, e.g. "2026/03/27 10:00:00.1 [Warning] core: Xray
// 26.3.27 started": one version word between "core: Xray " and " started" at its end.
bool core_started_line(std::string_view line);

struct XrayProgram {
    std::string path;
    std::string dir;  // also the core's asset directory and working directory
};

// Looks (test binaries only) in the bin directory of the build tree's core directory first,
// then in the bin directory of resource_dir, then in exe_dir. An empty text skips that place.
Result<XrayProgram, DesktopError> find_xray_program(const std::string& resource_dir,
                                                    const std::string& exe_dir);
// The same, with the build-tree place given explicitly (empty: none).
Result<XrayProgram, DesktopError> find_xray_program_in(const std::string& resource_dir,
                                                       const std::string& exe_dir,
                                                       const std::string& build_dir);

// The running core of a session behind one lock. `child` is empty once it has been released.
struct XrayChildCell {
    std::mutex mu;
    std::unique_ptr<process::Child> child;
};
// True when the core has ended (or there is none); a failing query counts as still running.
bool xray_exited(XrayChildCell& cell);
// Kills the core with SIGKILL and reaps it; both results ignored.
void kill_and_reap(XrayChildCell& cell);

// Starts the core, watches the first 250 ms, and on success starts its two output readers. The
// core runs confined (core_identity.hpp): its own user where its files allow it, CAP_NET_ADMIN
// alone, no new privileges.
Result<std::unique_ptr<process::Child>, DesktopError> start_xray(
    const std::string& program, const std::string& assets, const std::string& config_path,
    const std::shared_ptr<EngineLog>& log, const std::shared_ptr<XrayCounters>& counters,
    uint64_t generation);

// Spawns from one long-lived thread so that the death signal of the child (which the kernel ties
// to the thread that forked it) fires only when the client itself ends.
Result<std::unique_ptr<process::Child>, std::string> spawn_with_death_signal(
    process::SpawnOptions opts);

}  // namespace pelbux::session
