# Whole-application tests under a private X server (and a private PipeWire session when
# the application needs one). The application binds 127.0.0.1:45300 itself, so its tests
# run one at a time.

set(PELMORA_E2E_DIR ${CMAKE_CURRENT_LIST_DIR})

# Test program: the shell with two test pages, checking the page-side API in real web views.
file(GLOB pelmora_harness_pages CONFIGURE_DEPENDS RELATIVE ${PELMORA_E2E_DIR}/harness/pages
     ${PELMORA_E2E_DIR}/harness/pages/*)
set(pelmora_harness_assets_cpp ${CMAKE_CURRENT_BINARY_DIR}/harness_assets.cpp)
set(pelmora_harness_page_paths "")
foreach(f IN LISTS pelmora_harness_pages)
  list(APPEND pelmora_harness_page_paths ${PELMORA_E2E_DIR}/harness/pages/${f})
endforeach()
add_custom_command(
  OUTPUT ${pelmora_harness_assets_cpp}
  COMMAND pelmora_embed_assets --function harness_assets ${pelmora_harness_assets_cpp}
          ${PELMORA_E2E_DIR}/harness/pages ${pelmora_harness_pages}
  DEPENDS pelmora_embed_assets ${pelmora_harness_page_paths}
  COMMENT "Embedding the shell harness pages"
  VERBATIM)
add_executable(shell_harness ${PELMORA_E2E_DIR}/harness/shell_harness.cpp ${pelmora_harness_assets_cpp})
target_link_libraries(shell_harness PRIVATE pelmora_shell)

# pelmora_e2e_test(<name> <script> [PORT] [run.sh options...]): the script runs inside the
# session tests/operator/run.sh starts (as the operator tests do); PORT for the tests whose
# application binds 127.0.0.1:45300.
function(pelmora_e2e_test name script)
  cmake_parse_arguments(PARSE_ARGV 2 arg "PORT" "" "")
  add_test(NAME e2e_${name}
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/operator/run.sh ${PELMORA_E2E_DIR}/${script}
                   ${PROJECT_BINARY_DIR}/bin --time-limit 170 ${arg_UNPARSED_ARGUMENTS})
  set_tests_properties(e2e_${name} PROPERTIES LABELS e2e TIMEOUT 180)
  if(arg_PORT)
    set_tests_properties(e2e_${name} PROPERTIES RESOURCE_LOCK port45300)
  endif()
endfunction()

pelmora_e2e_test(shell_event_bus shell_event_bus.sh --x-only --no-app)
pelmora_e2e_test(app_windows app_windows.sh PORT --window "Bingo Control"
                 --app-arg --help --app-arg -x --app-arg ignored)  # arguments are ignored
pelmora_e2e_test(app_close_window app_close_window.sh PORT --window "Bingo Control")
pelmora_e2e_test(app_port_taken app_port_taken.sh PORT --port-held)
pelmora_e2e_test(app_call_reaches_display app_call_reaches_display.sh PORT --window "Bingo Control")
pelmora_e2e_test(app_no_display app_no_display.sh --no-session)
