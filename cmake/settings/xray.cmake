# Values the Xray configuration builder needs from the service and the platform. The service's
# own hosts default to the reserved example domain and its fixed address to a documentation range.
pelbux_setting(PELBUX_XRAY_SERVICE_DOMAIN STRING "${PELBUX_WEB_SITE}"
  "The service's web domain: resolved outside the tunnel and routed directly (port 80 excepted)")
pelbux_setting(PELBUX_XRAY_SERVICE_IPV4 STRING "203.0.113.10"
  "The service's fixed IPv4 address (dotted), always kept outside the tunnel")
pelbux_setting(PELBUX_XRAY_DNS_CHECK_HOSTS STRING "dns.msftncsi.com;www.msftncsi.com"
  "The two connectivity-check names that the core's DNS answers with 131.107.255.255")
pelbux_setting(PELBUX_XRAY_BYPASS_DOMAINS STRING
  "nmcheck.gnome.org;connectivity-check.ubuntu.com;debian.org;deb.debian.org;security.debian.org;debian.net;pool.ntp.org"
  "Seven domains always routed directly: two connectivity checks, the OS vendor's main domain, its two update domains, its second main domain, the time-server pool")
pelbux_setting(PELBUX_XRAY_VOICE_DOMAINS STRING "discord.media;discord.gg"
  "The voice-chat service's media domain and invite domain, sent through the voice balancer")
pelbux_setting(PELBUX_XRAY_CLOUD_STORAGE_DOMAINS STRING
  "storage.googleapis.com;firebasestorage.googleapis.com;storage.cloud.google.com"
  "One cloud provider's storage API, app-storage and storage console domains, kept on the main path")
# The device ends at the core's own TCP/IP stack, and every packet across it costs the core a
# system call, a software checksum and a hand-over between its goroutines: the largest MTU the
# device takes carries the most per core second (the upload through the tunnel then matches the
# bare core's). The outer connections to the node keep their own segment size, so nothing on the
# wire changes; a UDP datagram crosses the device whole instead of in fragments the core joins
# again, and the core carries it the same way at any MTU.
pelbux_setting(PELBUX_XRAY_TUN_MTU STRING "65535"
  "MTU of the TUN device the core's TUN inbound creates (full tunnel and phone mode)")
pelbux_setting(PELBUX_ECHO_MARKER STRING "PELBUX-ECHO-1"
  "The 13-byte ASCII marker by which the service's echo endpoint identifies its reply")

function(pelbux_xray_string_list out_var name count)
  list(LENGTH ${name} n)
  if(NOT n EQUAL ${count})
    message(FATAL_ERROR "${name} must list exactly ${count} values, it lists ${n}")
  endif()
  set(items "")
  foreach(item IN LISTS ${name})
    string(APPEND items "\"${item}\", ")
  endforeach()
  set(${out_var} "${items}" PARENT_SCOPE)
endfunction()
pelbux_xray_string_list(PELBUX_XRAY_DNS_CHECK_HOSTS_CXX PELBUX_XRAY_DNS_CHECK_HOSTS 2)
pelbux_xray_string_list(PELBUX_XRAY_BYPASS_DOMAINS_CXX PELBUX_XRAY_BYPASS_DOMAINS 7)
pelbux_xray_string_list(PELBUX_XRAY_VOICE_DOMAINS_CXX PELBUX_XRAY_VOICE_DOMAINS 2)
pelbux_xray_string_list(PELBUX_XRAY_CLOUD_STORAGE_DOMAINS_CXX PELBUX_XRAY_CLOUD_STORAGE_DOMAINS 3)
if(NOT PELBUX_XRAY_SERVICE_IPV4 MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "PELBUX_XRAY_SERVICE_IPV4 must be a dotted IPv4 address without a prefix")
endif()
if(NOT PELBUX_XRAY_TUN_MTU MATCHES "^[0-9]+$" OR PELBUX_XRAY_TUN_MTU LESS 576 OR PELBUX_XRAY_TUN_MTU GREATER 65535)
  message(FATAL_ERROR "PELBUX_XRAY_TUN_MTU must be a whole number from 576 to 65535")
endif()
string(LENGTH "${PELBUX_ECHO_MARKER}" _pelbux_echo_len)
if(NOT _pelbux_echo_len EQUAL 13)
  message(FATAL_ERROR "PELBUX_ECHO_MARKER must be 13 bytes long")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/settings/xray.hpp.in
               ${PELBUX_GENERATED_DIR}/pelbux/xray_settings.hpp @ONLY)

include(${CMAKE_CURRENT_LIST_DIR}/direct_domain.cmake)
# The volume probe measures the tunnel: a mirror the core routes directly (a bypass domain or a
# name under one, domain rules match suffixes) would measure the uplink and hide throttling.
foreach(_mirror IN ITEMS "${PELBUX_VOLUME_MIRROR_0}" "${PELBUX_VOLUME_MIRROR_1}")
  pelbux_direct_rule_for(_direct "${_mirror}" ${PELBUX_XRAY_BYPASS_DOMAINS} ${PELBUX_XRAY_DNS_CHECK_HOSTS})
  if(_direct)
    message(FATAL_ERROR "volume mirror \"${_mirror}\" is routed directly by \"${_direct}\" "
                        "(PELBUX_XRAY_BYPASS_DOMAINS / PELBUX_XRAY_DNS_CHECK_HOSTS): its probe would "
                        "leave outside the tunnel; choose another PELBUX_VOLUME_MIRROR_0/1")
  endif()
endforeach()
