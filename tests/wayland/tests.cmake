# The whole application natively on Wayland: a headless sway (Debian's), a private bus and
# PipeWire session, pelmora with GDK_BACKEND=wayland and no X display, driven through the
# compositor's virtual keyboard (wl_keys, built here) as an operator types, its video read by
# a real PipeWire client. run.sh runs the session as an unprivileged user: sway refuses root.
set(PELMORA_WAYLAND_DIR ${CMAKE_CURRENT_LIST_DIR})

find_package(PkgConfig REQUIRED)
pkg_check_modules(WL_KEYS REQUIRED IMPORTED_TARGET wayland-client xkbcommon)
pkg_get_variable(WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
pkg_get_variable(WAYLAND_SCANNER wayland-scanner wayland_scanner)
if(NOT WAYLAND_PROTOCOLS_DIR OR NOT WAYLAND_SCANNER)
  message(FATAL_ERROR "wayland-protocols and wayland-scanner (libwayland-dev) are needed for "
                      "the Wayland test; scripts/install-deps installs them")
endif()

set(wl_keys_generated ${CMAKE_CURRENT_BINARY_DIR}/wl_keys)
file(MAKE_DIRECTORY ${wl_keys_generated})
set(wl_keys_sources)
# KWin's fake input device, from Debian's plasma-wayland-protocols.
find_package(PlasmaWaylandProtocols REQUIRED)
foreach(xml IN ITEMS ${PELMORA_WAYLAND_DIR}/virtual-keyboard-unstable-v1.xml
                     ${WAYLAND_PROTOCOLS_DIR}/staging/xdg-activation/xdg-activation-v1.xml
                     ${WAYLAND_PROTOCOLS_DIR}/stable/xdg-shell/xdg-shell.xml
                     ${PLASMA_WAYLAND_PROTOCOLS_DIR}/fake-input.xml)
  get_filename_component(name ${xml} NAME_WE)
  add_custom_command(
    OUTPUT ${wl_keys_generated}/${name}-client-protocol.h ${wl_keys_generated}/${name}-protocol.c
    COMMAND ${WAYLAND_SCANNER} client-header ${xml} ${wl_keys_generated}/${name}-client-protocol.h
    COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${wl_keys_generated}/${name}-protocol.c
    DEPENDS ${xml}
    COMMENT "Wayland protocol ${name}"
    VERBATIM)
  list(APPEND wl_keys_sources ${wl_keys_generated}/${name}-client-protocol.h
                              ${wl_keys_generated}/${name}-protocol.c)
endforeach()
add_executable(wl_keys ${PELMORA_WAYLAND_DIR}/wl_keys.c ${wl_keys_sources})
target_include_directories(wl_keys PRIVATE ${wl_keys_generated})
target_link_libraries(wl_keys PRIVATE PkgConfig::WL_KEYS)
set_target_properties(wl_keys PROPERTIES C_STANDARD 11 RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests/wayland)

# Made as root, the network namespace holds the unprivileged user's session too.
pelmora_app_test(wayland_session TIMEOUT 400
                 COMMAND bash ${PELMORA_WAYLAND_DIR}/run.sh ${PELMORA_WAYLAND_DIR}/wayland_session.py
                         ${PROJECT_BINARY_DIR}/bin ${PROJECT_BINARY_DIR}/tests/wayland/wl_keys)
