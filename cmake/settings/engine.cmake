# Values of the tunnel engine left to its builders.
pelbux_setting(PELBUX_VIDEO_HOST_WORD STRING "googlevideo"
  "Part of the video service's content host names; core request lines naming it count as video")
pelbux_setting(PELBUX_RUN_DIR STRING "/run/pelbux"
  "Root-only run directory: the core's configuration file and the engine lock")
pelbux_setting(PELBUX_RESOLV_BACKUP STRING "/var/lib/pelbux/resolv.conf.saved"
  "Root-only copy of /etc/resolv.conf kept while the engine has rewritten it")
set(PELBUX_CORE_BUILD_DIR "${CMAKE_BINARY_DIR}/xray-standin" CACHE STRING
  "Test binaries also look for the core in the bin directory inside this build-tree directory")
configure_file(${CMAKE_SOURCE_DIR}/cmake/settings/engine.hpp.in
               ${PELBUX_GENERATED_DIR}/pelbux/engine_settings.hpp @ONLY)
