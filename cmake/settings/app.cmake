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
configure_file(${CMAKE_SOURCE_DIR}/cmake/settings/app.hpp.in
               ${PELBUX_GENERATED_DIR}/pelbux/settings.hpp @ONLY)
