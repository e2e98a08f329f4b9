# Values the product leaves to its builders (application identifier, service hosts, check hosts,
# mirrors, ...) are CMake cache variables. Each file under cmake/settings/ declares one group and
# the header template it fills; the page's build reads the same cache through pelbux_settings.json,
# so the page, its security policy and the backend never disagree.
set(PELBUX_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
add_library(pelbux_settings INTERFACE)
target_include_directories(pelbux_settings INTERFACE ${PELBUX_GENERATED_DIR})

set(PELBUX_SETTINGS_JSON_ENTRIES "")
# pelbux_setting(NAME TYPE DEFAULT DOC): a cache variable that is also exported to the page.
macro(pelbux_setting name type default doc)
  set(${name} "${default}" CACHE ${type} "${doc}")
  # A JSON string: backslashes and quotes escaped; a list value stays one entry (its ";"
  # separators kept as text) instead of being split into several lines.
  string(REPLACE "\\" "\\\\" _pelbux_json_value "${${name}}")
  string(REPLACE "\"" "\\\"" _pelbux_json_value "${_pelbux_json_value}")
  string(REPLACE ";" "\\;" _pelbux_json_value "${_pelbux_json_value}")
  list(APPEND PELBUX_SETTINGS_JSON_ENTRIES "\"${name}\": \"${_pelbux_json_value}\"")
endmacro()

file(GLOB _pelbux_setting_groups ${CMAKE_SOURCE_DIR}/cmake/settings/*.cmake)
list(SORT _pelbux_setting_groups)
foreach(_group IN LISTS _pelbux_setting_groups)
  include(${_group})
endforeach()

list(JOIN PELBUX_SETTINGS_JSON_ENTRIES ",\n  " _pelbux_settings_body)
file(WRITE ${PELBUX_GENERATED_DIR}/pelbux_settings.json.tmp "{\n  ${_pelbux_settings_body}\n}\n")
configure_file(${PELBUX_GENERATED_DIR}/pelbux_settings.json.tmp
               ${PELBUX_GENERATED_DIR}/pelbux_settings.json COPYONLY)
