# The whole application natively on GNOME's and KDE's own compositors, headless (mutter and
# KWin, as Debian ships them), each in a session of its own: private bus and PipeWire,
# pelmora with GDK_BACKEND=wayland and no X display, the operator's keys through the
# compositor's own input interface (mutter_input here, wl_keys of tests/wayland on KWin).
set(PELMORA_DESKTOPS_DIR ${CMAKE_CURRENT_LIST_DIR})

find_package(PkgConfig REQUIRED)
pkg_check_modules(MUTTER_INPUT REQUIRED IMPORTED_TARGET gio-2.0 xkbcommon)
add_executable(mutter_input ${PELMORA_DESKTOPS_DIR}/mutter_input.c)
target_link_libraries(mutter_input PRIVATE PkgConfig::MUTTER_INPUT)
set_target_properties(mutter_input PROPERTIES C_STANDARD 11 RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests/desktops)

# One session each, several checks in it: GNOME's on a 1280x800 screen, KDE's on 1366x768.
foreach(desktop IN ITEMS gnome kde)
  if(desktop STREQUAL gnome)
    set(screen 1280x800)
    set(keys ${PROJECT_BINARY_DIR}/tests/desktops/mutter_input)
  else()
    set(screen 1366x768)
    set(keys ${PROJECT_BINARY_DIR}/tests/wayland/wl_keys)
  endif()
  pelmora_app_test(desktop_${desktop} TIMEOUT 300
                   COMMAND bash ${PROJECT_SOURCE_DIR}/tests/operator/run.sh ${PELMORA_DESKTOPS_DIR}/desktop_session.py
                           ${PROJECT_BINARY_DIR}/bin --env PELMORA_SESSION_DISPLAY=${desktop}
                           --env PELMORA_DESKTOP_SCREEN=${screen} --exits 0 --time-limit 300
                           -- ${keys} ${PROJECT_BINARY_DIR}/tests/wayland/wl_keys)
endforeach()
