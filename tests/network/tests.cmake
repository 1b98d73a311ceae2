# Taking the video as README.md tells: its GStreamer commands run against the real
# application, the pictures that come out checked at the card positions. Each test starts its
# own X server, PipeWire session and application, which binds 127.0.0.1:45300
# (pelmora_app_test: in a network of its own).
function(pelmora_network_test name check timeout)
  pelmora_app_test(network_${name} TIMEOUT ${timeout}
                   COMMAND bash ${PROJECT_SOURCE_DIR}/tests/operator/run.sh
                           ${CMAKE_CURRENT_LIST_DIR}/stream_check.py ${PROJECT_BINARY_DIR}/bin
                           --time-limit ${timeout} -- ${check})
endfunction()

pelmora_network_test(srt_loopback srt 300)
pelmora_network_test(v4l2_bridge v4l2 180)
