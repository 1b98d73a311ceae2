# The frame channel and the loopback frame receiver.
pelmora_unit_test(frame_channel_test THREADED
  SOURCES frame_channel_test.cpp
  LIBS pelmora_frame_channel)
pelmora_unit_test(http_request_test
  SOURCES http_request_test.cpp
  LIBS pelmora_frame_receiver)
pelmora_unit_test(frame_receiver_test THREADED
  SOURCES frame_receiver_test.cpp loopback_client.cpp
  LIBS pelmora_frame_receiver)
# Thousands of peers at once: too heavy for ThreadSanitizer's bookkeeping, so unit label only.
pelmora_unit_test(frame_receiver_bounds_test
  SOURCES frame_receiver_bounds_test.cpp loopback_client.cpp
  LIBS pelmora_frame_receiver)
# Memory made short for one connection under an address-space limit, in a child process;
# skipped under the sanitizers.
pelmora_unit_test(frame_receiver_memory_test
  SOURCES frame_receiver_memory_test.cpp loopback_client.cpp
  LIBS pelmora_frame_receiver)
# Who is at the other end of a loopback connection (runs a client as nobody when root).
pelmora_unit_test(peer_owner_test THREADED
  SOURCES peer_owner_test.cpp loopback_client.cpp
  LIBS pelmora_frame_receiver)
