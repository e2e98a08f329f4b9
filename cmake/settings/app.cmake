# Application identity and the service's hosts as the shell and the update check see them.
pelbux_setting(PELBUX_APP_ID STRING "app.pelbux.desktop"
  "Application identifier (names the configuration directory and the D-Bus name)")
pelbux_setting(PELBUX_PRODUCT_NAME STRING "PELBUX" "Product name and window title")
pelbux_setting(PELBUX_VERSION STRING "1.17.0" "Product version")
pelbux_setting(PELBUX_API_HOST STRING "api.pelbux.example" "The service's API host")
pelbux_setting(PELBUX_MIRROR_API_HOST STRING "api2.pelbux.example" "The service's mirror API host")
pelbux_setting(PELBUX_WEB_SITE STRING "pelbux.example" "The service's web site host")
pelbux_setting(PELBUX_UPDATE_HOSTS STRING "pelbux.example;api.pelbux.example;api2.pelbux.example;dl.pelbux.example"
  "The four service hosts an update link may point at, in order")
pelbux_setting(PELBUX_URI_SCHEME STRING "pelbux-app" "Custom URI scheme that serves the page")

function(pelbux_cxx_string_list out_var list)
  set(items "")
  foreach(item IN LISTS list)
    string(APPEND items "\"${item}\", ")
  endforeach()
  set(${out_var} "${items}" PARENT_SCOPE)
endfunction()
pelbux_cxx_string_list(PELBUX_UPDATE_HOSTS_CXX "${PELBUX_UPDATE_HOSTS}")

# The service's API bases the page talks to and the shell admits (connect-src, CORS): a
# comma-separated list of origins, primary first, then the mirror, then further bases. Empty
# means the production hosts above over https. Only a test build takes http, and only on
# loopback, where a test's mock of the service listens.
pelbux_setting(PELBUX_API_BASES STRING "" "Comma-separated API base origins (empty: https:// + the API and mirror hosts)")
pelbux_setting(PELBUX_TEST_BUILD BOOL OFF "Test build: the API bases may be http origins on loopback")
if(PELBUX_API_BASES STREQUAL "")
  set(_pelbux_bases "https://${PELBUX_API_HOST};https://${PELBUX_MIRROR_API_HOST}")
else()
  string(REPLACE "," ";" _pelbux_bases "${PELBUX_API_BASES}")
endif()
set(PELBUX_API_BASE_LIST "")
foreach(_base IN LISTS _pelbux_bases)
  string(STRIP "${_base}" _base)
  string(REGEX REPLACE "/$" "" _base "${_base}")
  if(_base STREQUAL "")
    continue()
  endif()
  if(_base MATCHES "^https://[^/@?#]+$")
  elseif(PELBUX_TEST_BUILD AND _base MATCHES "^http://(localhost|127\\.[0-9]+\\.[0-9]+\\.[0-9]+|\\[::1\\])(:[0-9]+)?$")
  else()
    message(FATAL_ERROR "PELBUX_API_BASES: \"${_base}\" is not an https origin"
                        " (a test build also takes http on loopback)")
  endif()
  list(APPEND PELBUX_API_BASE_LIST "${_base}")
endforeach()
list(REMOVE_DUPLICATES PELBUX_API_BASE_LIST)
pelbux_cxx_string_list(PELBUX_API_BASES_CXX "${PELBUX_API_BASE_LIST}")

configure_file(${CMAKE_SOURCE_DIR}/cmake/settings/app.hpp.in
               ${PELBUX_GENERATED_DIR}/pelbux/settings.hpp @ONLY)
