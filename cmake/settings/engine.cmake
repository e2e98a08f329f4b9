# Values of the tunnel engine left to its builders.
pelbux_setting(PELBUX_VIDEO_HOST_WORD STRING "googlevideo"
  "Part of the video service's content host names; core request lines naming it count as video")
pelbux_setting(PELBUX_RUN_DIR STRING "/run/pelbux"
  "Root-only run directory: the core's configuration file and the engine lock")
pelbux_setting(PELBUX_ROOT_STATE_DIR STRING "/var/lib/pelbux/state"
  "Root-only directory of what the engine keeps: the kill-switch and phone files (in its config directory)")
pelbux_setting(PELBUX_ENGINE_SOCKET_DIR STRING "/run/pelbux-engine"
  "Directory of the engine's socket engine.sock: root's, mode 0750, group PELBUX_ENGINE_GROUP")
pelbux_setting(PELBUX_ENGINE_GROUP STRING "pelbux"
  "Group whose members (and root) the engine serves over its socket")
pelbux_setting(PELBUX_CORE_USER STRING "pelbux-core"
  "System user the proxy core runs as (with CAP_NET_ADMIN alone); without it, root's uid with that capability alone")
pelbux_setting(PELBUX_RESOLV_BACKUP STRING "/var/lib/pelbux/resolv.conf.saved"
  "Root-only copy of /etc/resolv.conf kept while the engine has rewritten it")
pelbux_setting(PELBUX_CHECK_HOST_A STRING "connectivitycheck.gstatic.com"
  "Public connectivity-check host asked for /generate_204 through the tunnel")
pelbux_setting(PELBUX_CHECK_HOST_B STRING "detectportal.firefox.com"
  "Public connectivity-check host asked for /success.txt through the tunnel")
pelbux_setting(PELBUX_CHECK_HOST_C STRING "captive.apple.com"
  "Public connectivity-check host asked for / through the tunnel")
# A build tree configured before keeps the former default, a name under the bypass list's vendor
# domain; it moves to the new default instead of failing the check in xray.cmake.
if(PELBUX_VOLUME_MIRROR_0 STREQUAL "deb.debian.org")
  message(WARNING "PELBUX_VOLUME_MIRROR_0: the former default deb.debian.org is routed directly; "
                  "using mirrors.edge.kernel.org")
  unset(PELBUX_VOLUME_MIRROR_0 CACHE)
endif()
pelbux_setting(PELBUX_VOLUME_MIRROR_0 STRING "mirrors.edge.kernel.org"
  "Package mirror whose /debian/dists/stable/Release measures the tunnel's volume (no domain the core routes directly)")
pelbux_setting(PELBUX_VOLUME_MIRROR_1 STRING "archive.ubuntu.com"
  "Package mirror whose /ubuntu/dists/noble/Release measures the tunnel's volume (no domain the core routes directly)")
pelbux_setting(PELBUX_VIDEO_WEB_HOST STRING "www.youtube.com"
  "The video service's public web host, checked through the local exit without probe hosts")
set(PELBUX_CORE_BUILD_DIR "${CMAKE_BINARY_DIR}/xray-standin" CACHE STRING
  "Test binaries look for the core in the bin directory inside this build-tree directory first")
configure_file(${CMAKE_SOURCE_DIR}/cmake/settings/engine.hpp.in
               ${PELBUX_GENERATED_DIR}/pelbux/engine_settings.hpp @ONLY)
