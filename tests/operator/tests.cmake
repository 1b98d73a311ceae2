# Whole-application tests driven like an operator (xdotool in a private Xvfb), with the
# video read by a real PipeWire client. run.sh starts and stops the X server, PipeWire
# session and application of each; the application binds 127.0.0.1:45300 itself
# (pelmora_app_test: in a network of its own).
set(PELMORA_OPERATOR_DIR ${CMAKE_CURRENT_LIST_DIR})

# pelmora_operator_test(<name> <script> <timeout> [run.sh options...])
function(pelmora_operator_test name script timeout)
  pelmora_app_test(operator_${name} TIMEOUT ${timeout}
                   COMMAND bash ${PELMORA_OPERATOR_DIR}/run.sh ${PELMORA_OPERATOR_DIR}/${script}
                           ${PROJECT_BINARY_DIR}/bin --time-limit ${timeout} ${ARGN})
endfunction()

pelmora_operator_test(session operator_flow.py 400 --exits 0)
# The windows as pelmora starts, with arguments (which it ignores), and Ctrl+W.
pelmora_operator_test(close_window close_window.py 180 --exits 0
                      --app-arg --help --app-arg -x --app-arg ignored)
# No display at all: the start-up failure's status and message.
pelmora_operator_test(no_display no_display.py 120 --no-session)
# The shell's own test program: two real web views, the shell with two test pages, in place of
# pelmora, checking the page-side API (the event bus, the grant, the setup hook, the opener).
file(GLOB pelmora_harness_pages CONFIGURE_DEPENDS RELATIVE ${PELMORA_OPERATOR_DIR}/shell_harness/pages
     ${PELMORA_OPERATOR_DIR}/shell_harness/pages/*)
set(pelmora_harness_assets_cpp ${CMAKE_CURRENT_BINARY_DIR}/harness_assets.cpp)
set(pelmora_harness_page_paths "")
foreach(f IN LISTS pelmora_harness_pages)
  list(APPEND pelmora_harness_page_paths ${PELMORA_OPERATOR_DIR}/shell_harness/pages/${f})
endforeach()
add_custom_command(
  OUTPUT ${pelmora_harness_assets_cpp}
  COMMAND pelmora_embed_assets --function harness_assets ${pelmora_harness_assets_cpp}
          ${PELMORA_OPERATOR_DIR}/shell_harness/pages ${pelmora_harness_pages}
  DEPENDS pelmora_embed_assets ${pelmora_harness_page_paths}
  COMMENT "Embedding the shell harness pages"
  VERBATIM)
add_executable(shell_harness ${PELMORA_OPERATOR_DIR}/shell_harness/shell_harness.cpp ${pelmora_harness_assets_cpp})
target_link_libraries(shell_harness PRIVATE pelmora_shell)
pelmora_operator_test(shell_event_bus shell_event_bus.py 180 --x-only --no-app)
pelmora_operator_test(no_pipewire no_pipewire.py 180 --no-pipewire --alive)
pelmora_operator_test(pipewire_restart pipewire_restart.py 300)
pelmora_operator_test(web_process_recovery web_process_recovery.py 300)
# Other values of the web engine's memory variables in the environment pelmora is started
# from, as a user's own may hold: the application must replace them, not read them. Both are
# harmless to the X server, which gets them too (perturb=0 is the C library's default; only
# WebKit reads Malloc).
pelmora_operator_test(web_engine_memory web_engine_memory.py 180 --no-pipewire
                      --env Malloc=0 --env GLIBC_TUNABLES=glibc.malloc.perturb=0)
# Debian's Chromium takes the video as a camera through the desktop's camera portal.
pelmora_operator_test(browser_camera browser_camera.js 240 --camera-portal)
# Debian's Firefox ESR likewise, through the same portal, in a fresh profile of its own.
pelmora_operator_test(firefox_camera firefox_camera.js 300 --camera-portal)
pelmora_operator_test(status_line status_line.py 400)
pelmora_operator_test(status_line_port_taken status_line_port_taken.py 180 --port-held --exits 0)
# No PipeWire, and nobody at the window: the line says so by itself, with its error mark.
pelmora_operator_test(status_line_no_pipewire status_line_no_pipewire.py 180 --no-pipewire --alive)
# Each phase on a fresh start; Ctrl+Q answered "Salir" ends with 0, the session's end with
# SIGTERM's status.
pelmora_operator_test(slips operator_slips.py 600
                      --phase game:0 --phase no-game:0 --phase session-end:143)
# Entries above 75 (and 0), refused by the number field's own bubble: in Spanish under LANG=C
# and under a Spanish desktop's settings (es_ES.UTF-8, which a machine may not have generated:
# the web engine's own texts then come in English).
pelmora_operator_test(slips_above_75_c operator_slips.py 300 --alive
                      --env LANG=C --env LC_ALL=C --env LANGUAGE= -- above-75)
pelmora_operator_test(slips_above_75_es operator_slips.py 300 --alive
                      --env LANG=es_ES.UTF-8 --env LC_ALL=es_ES.UTF-8 --env LANGUAGE=es_ES:es -- above-75)
pelmora_operator_test(page_hang page_hang.py 300)
# The control window made larger and smaller and given its first size again: as a fresh start.
pelmora_operator_test(window_resize window_resize.py 240)
pelmora_operator_test(page_questions page_questions.py 300 --alive)
pelmora_operator_test(second_start second_start.py 300 --alive)
# Proxy variables in pelmora's environment name a proxy on loopback that answers 502: the
# uploads to the listener go direct all the same.
pelmora_operator_test(proxy_env proxy_bypass.py 240
                      --env http_proxy=http://127.0.0.1:45301 --env https_proxy=http://127.0.0.1:45301
                      --env all_proxy=http://127.0.0.1:45301 -- 45301)
pelmora_operator_test(proxy_env_upper_case proxy_bypass.py 240
                      --env HTTP_PROXY=http://127.0.0.1:45301 --env HTTPS_PROXY=http://127.0.0.1:45301
                      --env ALL_PROXY=http://127.0.0.1:45301 -- 45301)
# The listener beside other programs of the machine: another user's pictures (run as nobody),
# silent and stalled uploads, idle connections. Started under a desktop's usual soft limit of
# 1,024 open files, which pelmora raises for itself.
pelmora_app_test(operator_listener_guard TIMEOUT 300
                 COMMAND bash -c "ulimit -Sn 1024 && exec bash \"$0\" \"$@\"" ${PELMORA_OPERATOR_DIR}/run.sh
                         ${PELMORA_OPERATOR_DIR}/listener_guard.py ${PROJECT_BINARY_DIR}/bin --time-limit 300)
# Close requests to the hidden display window, and its native window destroyed.
pelmora_operator_test(hidden_window hidden_window.py 240)
# The number field's keys: the keypad in both NumLock states, the arrows and the wheel, and
# the next number typed while a page message shows.
pelmora_operator_test(keyboard_entry keyboard_entry.py 400 --alive)
# The control window as it opens on screens of several sizes and scales (no window manager):
# wholly on the screen with its status line; on a screen that holds it, the page as configured.
# No PipeWire: only the window is looked at.
pelmora_operator_test(window_fits_large window_fits.py 180 --x-only --alive -- unchanged)
foreach(screen IN ITEMS "1366x768" "1280x800")
  pelmora_operator_test(window_fits_${screen} window_fits.py 180 --x-only --alive
                        --env PELMORA_X11_SCREEN=${screen}x24 -- fits)
endforeach()
pelmora_operator_test(window_fits_hidpi window_fits.py 180 --x-only --alive
                      --env PELMORA_X11_SCREEN=2560x1600x24 --env GDK_SCALE=2 -- fits)
pelmora_operator_test(window_fits_hidpi_large_text window_fits.py 180 --x-only --alive
                      --env PELMORA_X11_SCREEN=2560x1600x24 --env GDK_SCALE=2 --env GDK_DPI_SCALE=1.5 -- fits)
