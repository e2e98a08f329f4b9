# `cmake --install build [--prefix P]` (DESTDIR honoured): the window and the engine in bin, the
# web-process extension and the core's place in lib/pelbux (the programs find both through
# bin/../lib/pelbux), the engine's unit and the system users, the launcher and the link-scheme
# handler with the icon. The core itself (scripts/xray-core.sh) goes to lib/pelbux/bin when it
# has been built into the build tree.
include(GNUInstallDirs)
set(_dist ${CMAKE_SOURCE_DIR}/dist)
set(_out ${CMAKE_BINARY_DIR}/dist)

install(TARGETS pelbux-engine RUNTIME DESTINATION bin)
if(TARGET pelbux)
  install(TARGETS pelbux RUNTIME DESTINATION bin)
  install(TARGETS pelbux_web_extension LIBRARY DESTINATION lib/pelbux/webext)
endif()
install(DIRECTORY DESTINATION lib/pelbux/bin)
install(PROGRAMS ${CMAKE_BINARY_DIR}/xray-core/bin/xray DESTINATION lib/pelbux/bin OPTIONAL)
install(FILES ${CMAKE_BINARY_DIR}/xray-core/bin/geoip.dat DESTINATION lib/pelbux/bin OPTIONAL)

# The files that name the installed programs are written when the install runs, for the prefix
# it installs to (`--prefix` included): the unit as the repository keeps it with its ExecStart
# pointing at this prefix's engine, the launcher and the link-scheme handler at its window.
set(_gen ${_out}/install)
install(CODE "
  set(PELBUX_PRODUCT_NAME \"${PELBUX_PRODUCT_NAME}\")
  set(PELBUX_APP_ID \"${PELBUX_APP_ID}\")
  set(PELBUX_INSTALLED_WINDOW \"\${CMAKE_INSTALL_PREFIX}/bin/pelbux\")
  file(READ \"${_dist}/pelbux-engine.service\" _unit)
  string(REPLACE \"/usr/local/bin/pelbux-engine\" \"\${CMAKE_INSTALL_PREFIX}/bin/pelbux-engine\" _unit \"\${_unit}\")
  file(WRITE \"${_gen}/pelbux-engine.service\" \"\${_unit}\")
  configure_file(\"${_dist}/pelbux.desktop.in\" \"${_gen}/${PELBUX_APP_ID}.desktop\" @ONLY)
  configure_file(\"${_dist}/pelbux-handler.desktop.in\" \"${_gen}/${PELBUX_APP_ID}-pelbux-handler.desktop\" @ONLY)
")
install(FILES ${_gen}/pelbux-engine.service DESTINATION lib/systemd/system)

configure_file(${_dist}/pelbux.sysusers.in ${_out}/pelbux.conf @ONLY)
install(FILES ${_out}/pelbux.conf DESTINATION lib/sysusers.d)

if(TARGET pelbux)
  install(FILES ${_gen}/${PELBUX_APP_ID}.desktop ${_gen}/${PELBUX_APP_ID}-pelbux-handler.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/ui/public/icon.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/512x512/apps
          RENAME ${PELBUX_APP_ID}.png)
endif()
