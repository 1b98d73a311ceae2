# The status line's text for each state of the video, and when the video counts as behind.
pelmora_unit_test(video_status_test SOURCES video_status_test.cpp LIBS pelmora_video_status)
