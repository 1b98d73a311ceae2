# The installed tree and the Debian package: layout, launchers, run paths, dependencies, the
# framework search of the installed command, lintian, and the unpacked package started under
# Xvfb with a PipeWire consumer. Everything goes to a temporary folder; the started
# application binds 127.0.0.1:45300, so it runs alone among the tests that do.
add_test(NAME install_layout
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check_install.sh ${PROJECT_BINARY_DIR})
set_tests_properties(install_layout PROPERTIES LABELS install TIMEOUT 600 RESOURCE_LOCK port45300)
