# Debian's hardening build flags, taken from dpkg-buildflags with every hardening feature on
# (DEB_BUILD_MAINT_OPTIONS=hardening=+all): _FORTIFY_SOURCE, the strong stack protector, format
# checks, read-only relocations and immediate binding. Position-independent executables are
# the compiler's default on Debian and CMAKE_POSITION_INDEPENDENT_CODE asks for them anyway.
# The optimisation, debug and path-mapping flags dpkg-buildflags adds are left to the build
# type. The sanitizer builds go without: their instrumentation does not mix with fortified
# functions, and they are never packaged.
option(PELMORA_HARDENING "Build with Debian's hardening flags (dpkg-buildflags)" ON)

if(PELMORA_HARDENING AND PELMORA_SANITIZE STREQUAL "")
  find_program(PELMORA_DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT PELMORA_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "dpkg-buildflags (package dpkg-dev) is needed for the hardened build; "
                        "scripts/install-deps installs it, or configure with -DPELMORA_HARDENING=OFF")
  endif()
  set(pelmora_hardening_compile)
  set(pelmora_hardening_link)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${PELMORA_DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    foreach(flag IN LISTS flags)
      if(flag MATCHES "^-(g|O)" OR flag MATCHES "^-f(file|debug|macro)-prefix-map=")
        continue()
      endif()
      # Without optimisation _FORTIFY_SOURCE does nothing but warn.
      if(flag MATCHES "^-D_FORTIFY_SOURCE" AND CMAKE_BUILD_TYPE STREQUAL "Debug")
        continue()
      endif()
      if(kind STREQUAL "LDFLAGS")
        list(APPEND pelmora_hardening_link ${flag})
      else()
        list(APPEND pelmora_hardening_compile ${flag})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES pelmora_hardening_compile)
  add_compile_options(${pelmora_hardening_compile})
  add_link_options(${pelmora_hardening_link})
  message(STATUS "Hardening flags: ${pelmora_hardening_compile} ${pelmora_hardening_link}")
endif()
