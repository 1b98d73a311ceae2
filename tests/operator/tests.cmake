# Whole-application tests driven like an operator (xdotool in a private Xvfb), with the
# video read by a real PipeWire client. Each script starts and stops its own X server,
# PipeWire session and application; the application binds 127.0.0.1:45300 itself.
set(PELMORA_OPERATOR_DIR ${CMAKE_CURRENT_LIST_DIR})

function(pelmora_operator_test name script timeout)
  add_test(NAME operator_${name}
           COMMAND bash ${PELMORA_OPERATOR_DIR}/${script} ${PROJECT_BINARY_DIR}/bin)
  set_tests_properties(operator_${name} PROPERTIES
    LABELS e2e TIMEOUT ${timeout} RESOURCE_LOCK port45300)
endfunction()

pelmora_operator_test(session operator_flow.sh 400)
pelmora_operator_test(no_pipewire no_pipewire.sh 180)
pelmora_operator_test(pipewire_restart pipewire_restart.sh 300)
pelmora_operator_test(web_process_recovery web_process_recovery.sh 300)
pelmora_operator_test(web_engine_memory web_engine_memory.sh 180)
pelmora_operator_test(browser_camera browser_camera.sh 240)
pelmora_operator_test(status_line status_line.sh 400)
pelmora_operator_test(status_line_port_taken status_line_port_taken.sh 180)
pelmora_operator_test(slips operator_slips.sh 600)
pelmora_operator_test(page_hang page_hang.sh 300)
