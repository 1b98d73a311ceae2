# Tests of the Syphon output: the stand-in runtime and Metal, the Server wrapper, the
# publisher thread and the framework search (label "unit"), and the PipeWire output read by
# a real consumer (label "pipewire", full build only; the test starts its own daemons).

# What the tests read of the runtime and the stand-in classes, and the machine without a
# default device; linked into a test, it observes the runtime from before main.
add_library(pelmora_objc_test_support STATIC objc_test_support.cpp)
target_include_directories(pelmora_objc_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(pelmora_objc_test_support PUBLIC pelmora_objc_stand_in PRIVATE ${CMAKE_DL_LIBS})

add_library(pelmora_syphon_test_support STATIC syphon_test_support.cpp)
target_link_libraries(pelmora_syphon_test_support PUBLIC pelmora_objc_test_support pelmora_syphon)

pelmora_unit_test(objc_runtime_test SOURCES objc_runtime_test.cpp LIBS pelmora_objc_test_support)
pelmora_unit_test(syphon_server_test SOURCES syphon_server_test.cpp
                  LIBS pelmora_syphon pelmora_syphon_test_support)

pelmora_unit_test(frame_publisher_test THREADED SOURCES frame_publisher_test.cpp
                  LIBS pelmora_publisher pelmora_syphon_test_support)

# A small image that dlopen can load, copied into temporary folders as the framework.
add_library(syphon_search_fixture SHARED syphon_search_fixture.cpp)
set_target_properties(syphon_search_fixture PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
pelmora_unit_test(framework_search_test SOURCES framework_search_test.cpp LIBS pelmora_publisher)
target_compile_definitions(framework_search_test PRIVATE
                           PELMORA_SEARCH_FIXTURE="$<TARGET_FILE:syphon_search_fixture>"
                           PELMORA_BUILD_FRAMEWORK="$<TARGET_FILE:pelmora_syphon_framework>")
add_dependencies(framework_search_test syphon_search_fixture pelmora_syphon_framework)

pelmora_unit_test(frame_rows_test SOURCES frame_rows_test.cpp LIBS pelmora_frame_rows)
# The PipeWire output's states, without a daemon.
pelmora_unit_test(output_state_test SOURCES output_state_test.cpp LIBS pelmora_frame_rows)

# The application's way of requiring the framework, checked on a small executable.
add_executable(syphon_link_probe syphon_link_probe.cpp)
target_link_libraries(syphon_link_probe PRIVATE pelmora_objc)
pelmora_link_syphon_framework(syphon_link_probe)
add_test(NAME syphon_framework_link
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/syphon_link_check.sh $<TARGET_FILE:syphon_link_probe> "$ENV{HOME}")
set_tests_properties(syphon_framework_link PROPERTIES LABELS unit)

# The real PipeWire path, read by gst-launch-1.0. Each entry runs in a session of its own.
add_executable(pipewire_output_test pipewire_output_test.cpp)
target_link_libraries(pipewire_output_test PRIVATE pelmora_syphon pelmora_syphon_test_support GTest::gtest
                      GTest::gtest_main)
pelmora_link_syphon_framework(pipewire_output_test)
add_test(NAME pipewire_output
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/run_with_pipewire.sh
                 $<TARGET_FILE:pipewire_output_test> --gtest_filter=-DaemonRestart.*)
# These end the session's daemons and start their own: each in a session of its own.
add_test(NAME pipewire_restart_node_back
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/run_with_pipewire.sh
                 $<TARGET_FILE:pipewire_output_test> --gtest_filter=DaemonRestart.NodeComesBack*)
add_test(NAME pipewire_restart_leaks
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/run_with_pipewire.sh
                 $<TARGET_FILE:pipewire_output_test> --gtest_filter=DaemonRestart.TenRestarts*)
# They time what the daemon and the consumer do (a change sent while the daemon is away, the
# descriptors back at their baseline): alone on the machine, not beside the desktop sessions
# of a parallel run, which on a busy machine made them miss now and then.
set_tests_properties(pipewire_output pipewire_restart_node_back pipewire_restart_leaks
                     PROPERTIES LABELS pipewire TIMEOUT 180 RUN_SERIAL TRUE)

# The formats the source offers, negotiated against what consumers ask for (no daemon).
pelmora_unit_test(pipewire_params_test SOURCES pipewire_params_test.cpp LIBS pelmora_pipewire_params)
# The SPA builder macros use compound literals, which C++ knows only as an extension.
set_source_files_properties(pipewire_params_test.cpp PROPERTIES COMPILE_OPTIONS "-Wno-pedantic")
