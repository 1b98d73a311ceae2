# Tests of the Syphon output: the stand-in runtime and Metal, the Server wrapper, the
# publisher thread and the framework search (label "unit"), and the PipeWire output read by
# a real consumer (label "pipewire", full build only; the test starts its own daemons).

add_library(pelmora_syphon_test_support STATIC syphon_test_support.cpp)
target_link_libraries(pelmora_syphon_test_support PUBLIC pelmora_objc)

pelmora_unit_test(objc_runtime_test SOURCES objc_runtime_test.cpp LIBS pelmora_objc)
pelmora_unit_test(syphon_server_test SOURCES syphon_server_test.cpp
                  LIBS pelmora_syphon pelmora_syphon_test_support)

pelmora_unit_test(frame_publisher_test THREADED SOURCES frame_publisher_test.cpp
                  LIBS pelmora_publisher pelmora_syphon_test_support)

# A small image that dlopen can load, copied into temporary folders as the framework.
add_library(syphon_search_fixture SHARED syphon_search_fixture.cpp)
set_target_properties(syphon_search_fixture PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
pelmora_unit_test(syphon_framework_test SOURCES syphon_framework_test.cpp LIBS pelmora_publisher)
target_compile_definitions(syphon_framework_test PRIVATE
                           PELMORA_SEARCH_FIXTURE="$<TARGET_FILE:syphon_search_fixture>")
add_dependencies(syphon_framework_test syphon_search_fixture)
