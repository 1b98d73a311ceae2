# OBS Studio's own camera source taking the video: a libobs program of ours (obs_driver.cpp)
# runs "Video Capture Device (PipeWire)" headless, through the desktop's camera portal, as
# OBS runs it. OBS has that source from 30.1 on (Debian 13: 30.2.3, with libobs-dev, installed
# by scripts/install-deps); Debian 12's OBS 29 has none, and there the test says so and skips.
set(PELMORA_OBS_DIR ${CMAKE_CURRENT_LIST_DIR})
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBOBS QUIET IMPORTED_TARGET libobs>=30.1)
if(NOT LIBOBS_FOUND)
  pkg_check_modules(LIBOBS_OLDER QUIET libobs)
  if(LIBOBS_OLDER_FOUND)
    set(PELMORA_OBS_MISSING "it needs libobs 30.1 or later, and the libobs here is ${LIBOBS_OLDER_VERSION}")
  else()
    set(PELMORA_OBS_MISSING "it needs libobs 30.1 or later (libobs-dev), which is not installed: scripts/install-deps installs it where the release's OBS is 30.1 or later, not on Debian 12, whose OBS 29 has no such source")
  endif()
endif()
pkg_check_modules(OBS_DRIVER_HOST QUIET IMPORTED_TARGET x11 glib-2.0)
if(LIBOBS_FOUND AND NOT OBS_DRIVER_HOST_FOUND)
  set(PELMORA_OBS_MISSING "the X11 and GLib development files are missing (scripts/install-deps)")
endif()

# pelmora_obs_test(<name> <timeout> [script arguments...])
function(pelmora_obs_test name timeout)
  if(TARGET obs_driver)
    pelmora_app_test(obs_${name} TIMEOUT ${timeout}
                     COMMAND bash ${PROJECT_SOURCE_DIR}/tests/operator/run.sh ${PELMORA_OBS_DIR}/obs_camera.py
                             ${PROJECT_BINARY_DIR}/bin --camera-portal --time-limit ${timeout} -- ${ARGN})
  else()
    add_test(NAME obs_${name}
             COMMAND sh -c "echo \"$0\"; exit 77"
                     "skipped: OBS Studio's PipeWire camera source cannot run here: ${PELMORA_OBS_MISSING}")
    set_tests_properties(obs_${name} PROPERTIES LABELS e2e TIMEOUT ${timeout})
  endif()
  set_tests_properties(obs_${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

if(LIBOBS_FOUND AND OBS_DRIVER_HOST_FOUND)
  add_executable(obs_driver ${PELMORA_OBS_DIR}/obs_driver.cpp)
  target_link_libraries(obs_driver PRIVATE PkgConfig::LIBOBS PkgConfig::OBS_DRIVER_HOST ${CMAKE_DL_LIBS})
  # Its own obs_source_output_video must be what the camera module's calls reach.
  set_target_properties(obs_driver PROPERTIES ENABLE_EXPORTS ON)
  # A plain camera beside Pelmora, so that a failure with Pelmora points at Pelmora.
  add_executable(obs_test_camera ${PELMORA_OBS_DIR}/test_camera.cpp)
  target_link_libraries(obs_test_camera PRIVATE PkgConfig::PIPEWIRE)
  # The SPA builder macros use compound literals, which C++ knows only as an extension.
  target_compile_options(obs_test_camera PRIVATE -Wno-pedantic)
endif()

# On a canvas of 30 and of 60 frames a second (OBS's Settings > Video).
pelmora_obs_test(camera_30 400 30/1)
pelmora_obs_test(camera_60 400 60/1)
