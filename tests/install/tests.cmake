# The installed tree and the Debian package: layout, launcher, run paths, dependencies, and
# the framework search of the installed executable. Everything goes to a temporary folder.
add_test(NAME install_layout
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check_install.sh ${PROJECT_BINARY_DIR})
set_tests_properties(install_layout PROPERTIES LABELS install TIMEOUT 600)
