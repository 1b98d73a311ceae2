# The operator and display pages in Debian's Chromium (playwright-core, node's test runner).
# The test files are named explicitly so that node --test never picks up the helpers.
add_test(NAME pages
  COMMAND node --test --test-reporter=spec control.test.js display.test.js
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(pages PROPERTIES LABELS pages TIMEOUT 900)

# The shell's page API scripts, kept as .js files: each must at least parse.
file(GLOB pelmora_page_api_scripts ${PROJECT_SOURCE_DIR}/native/shell/page_api/*.js)
add_test(NAME page_api_scripts_parse COMMAND bash -c "for f in \"$@\"; do node --check \"$f\" || exit 1; done" _
         ${pelmora_page_api_scripts})
set_tests_properties(page_api_scripts_parse PROPERTIES LABELS pages)
