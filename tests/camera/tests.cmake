# The video taken as camera clients take it: an OBS-like client of our own (camera_client.cpp,
# written from the rules of OBS Studio's PipeWire camera source) that lists a node's formats,
# chooses one and counts the pictures. It must take a plain test camera (GStreamer's
# pipewiresink at a fixed rate), so that a failure against Pelmora points at Pelmora.
set(PELMORA_CAMERA_DIR ${CMAKE_CURRENT_LIST_DIR})

add_executable(camera_client ${PELMORA_CAMERA_DIR}/camera_client.cpp)
target_link_libraries(camera_client PRIVATE PkgConfig::PIPEWIRE)
# The SPA builder macros use compound literals, which C++ knows only as an extension.
target_compile_options(camera_client PRIVATE -Wno-pedantic)

add_test(NAME camera_client_test_camera
         COMMAND bash ${PROJECT_SOURCE_DIR}/native/tests/run_with_pipewire.sh
                 bash ${PELMORA_CAMERA_DIR}/test_camera.sh $<TARGET_FILE:camera_client>)
set_tests_properties(camera_client_test_camera PROPERTIES LABELS pipewire TIMEOUT 120)

# OBS's way and GStreamer's, against the whole application (tests/operator/run.sh).
pelmora_app_test(camera_client_pelmora TIMEOUT 300
                 COMMAND bash ${PROJECT_SOURCE_DIR}/tests/operator/run.sh ${PELMORA_CAMERA_DIR}/obs_camera.py
                         ${PROJECT_BINARY_DIR}/bin --time-limit 300)

# A program that links and never gives its buffers back, beside a healthy consumer.
pelmora_app_test(camera_client_stuck_consumer TIMEOUT 300
                 COMMAND bash ${PROJECT_SOURCE_DIR}/tests/operator/run.sh ${PELMORA_CAMERA_DIR}/stuck_consumer.py
                         ${PROJECT_BINARY_DIR}/bin --time-limit 300)
