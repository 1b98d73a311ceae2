# The installed tree and the Debian package: layout, launchers, run paths, dependencies, the
# framework search of the installed command, lintian, and the unpacked package started under
# Xvfb with a PipeWire consumer. Everything goes to a temporary folder; the started
# application binds 127.0.0.1:45300 (pelmora_app_test: in a network of its own).
pelmora_app_test(install_layout TIMEOUT 600 LABEL install
                 COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check_install.sh ${PROJECT_BINARY_DIR})
