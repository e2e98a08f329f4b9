# Which volume mirrors the configure step refuses: a name the core's "domain:" rules of the
# bypass list would send directly.
include(${SETTINGS_DIR}/direct_domain.cmake)
set(_bypass "debian.org;deb.debian.org;connectivity-check.ubuntu.com;pool.ntp.org")
set(_failed FALSE)
foreach(_case
    "deb.debian.org=debian.org"
    "DEB.Debian.ORG=debian.org"
    "ftp.ru.debian.org=debian.org"
    "debian.org=debian.org"
    "x.connectivity-check.ubuntu.com=connectivity-check.ubuntu.com"
    "archive.ubuntu.com="
    "mirrors.edge.kernel.org="
    "notdebian.org="
    "debian.org.example=")
  string(REPLACE "=" ";" _parts "${_case}")
  list(GET _parts 0 _name)
  list(LENGTH _parts _n)
  set(_want "")
  if(_n GREATER 1)
    list(GET _parts 1 _want)
  endif()
  pelbux_direct_rule_for(_got "${_name}" ${_bypass})
  if(NOT _got STREQUAL _want)
    message(SEND_ERROR "${_name}: got \"${_got}\", want \"${_want}\"")
    set(_failed TRUE)
  endif()
endforeach()
if(_failed)
  message(FATAL_ERROR "direct rule cases failed")
endif()
