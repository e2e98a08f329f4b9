# Desktop integration behind the shell's ports: single instance, tray indicator, save dialog
# (desktop portal, zenity), secret store (libsecret). Kept apart from the window and web view
# so that each can be linked and tested on its own.
pkg_check_modules(PELBUX_DESKTOP_DEPS REQUIRED IMPORTED_TARGET gtk+-3.0 gio-unix-2.0 gdk-pixbuf-2.0 libsecret-1 xcb)
add_library(pelbux_shell_gtk_desktop STATIC
  ${CMAKE_CURRENT_LIST_DIR}/save_dialog_portal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/secret_store_libsecret.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_bus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/single_instance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray_indicator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11_transient.cpp)
target_link_libraries(pelbux_shell_gtk_desktop
  PUBLIC pelbux_shell_core pelbux_shell_xdg pelbux_common PkgConfig::PELBUX_DESKTOP_DEPS
  PRIVATE ${CMAKE_DL_LIBS})
