# Tests of the Syphon output: the stand-in runtime and Metal, the Server wrapper, the
# publisher thread and the framework search (label "unit"), and the PipeWire output read by
# a real consumer (label "pipewire", full build only; the test starts its own daemons).

add_library(pelmora_syphon_test_support STATIC syphon_test_support.cpp)
target_link_libraries(pelmora_syphon_test_support PUBLIC pelmora_objc)

pelmora_unit_test(objc_runtime_test SOURCES objc_runtime_test.cpp LIBS pelmora_objc)
pelmora_unit_test(syphon_server_test SOURCES syphon_server_test.cpp
                  LIBS pelmora_syphon pelmora_syphon_test_support)
