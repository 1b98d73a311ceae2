# The shell's window-system-free units; they run in every build, the sanitizer builds too.
pelmora_unit_test(shell_assets_test
  SOURCES shell_assets_test.cpp
  LIBS pelmora_shell_core pelmora_embedded_assets)
target_compile_definitions(shell_assets_test PRIVATE
  PELMORA_FRONTEND_DIR="${PELMORA_FRONTEND_DIR}")

pelmora_unit_test(shell_grant_test
  SOURCES shell_grant_test.cpp
  LIBS pelmora_shell_core)

pelmora_unit_test(shell_event_bus_test
  SOURCES shell_event_bus_test.cpp
  LIBS pelmora_shell_core)

pelmora_unit_test(shell_config_test
  SOURCES shell_config_test.cpp
  LIBS pelmora_app_config)

pelmora_unit_test(shell_retained_events_test
  SOURCES shell_retained_events_test.cpp
  LIBS pelmora_app_config)

pelmora_unit_test(shell_page_recovery_test
  SOURCES shell_page_recovery_test.cpp
  LIBS pelmora_shell_core)

pelmora_unit_test(shell_window_machine_test
  SOURCES shell_window_machine_test.cpp
  LIBS pelmora_shell_core)
pelmora_unit_test(shell_child_environment_test SOURCES shell_child_environment_test.cpp LIBS pelmora_shell_core)
pelmora_unit_test(shell_network_proxy_test SOURCES shell_network_proxy_test.cpp LIBS pelmora_shell_core)
pelmora_unit_test(shell_caret_blink_test SOURCES shell_caret_blink_test.cpp LIBS pelmora_shell_core)
pelmora_unit_test(shell_runnable_clock_test SOURCES shell_runnable_clock_test.cpp LIBS pelmora_shell_core)
pelmora_unit_test(shell_key_order_test SOURCES shell_key_order_test.cpp LIBS pelmora_shell_core)

# A page's message through the shell's entry: bounds, hostile payloads, what is kept.
pelmora_unit_test(shell_page_message_test
  SOURCES shell_page_message_test.cpp
  LIBS pelmora_app_config)

# The questions asked in a window's name and the activation token of a second start.
pelmora_unit_test(shell_questions_test
  SOURCES shell_questions_test.cpp
  LIBS pelmora_app_config)
