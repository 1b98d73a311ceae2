# The status line's text for each state of the video, and when the video counts as behind.
pelmora_unit_test(video_status_test SOURCES video_status_test.cpp LIBS pelmora_video_status)
# The reports behind the line: each wakes it; the listener's stamps reach the clock.
pelmora_unit_test(video_reports_test THREADED SOURCES video_reports_test.cpp
                  LIBS pelmora_video_status pelmora_publisher pelmora_frame_receiver pelmora_syphon_test_support)
