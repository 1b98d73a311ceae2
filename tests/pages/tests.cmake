# The operator and display pages in Debian's Chromium (playwright-core, node's test runner),
# one test per page, side by side: each runs a browser of its own, with servers on ports the
# system picks. The test files are named explicitly so that node --test never picks up the
# helpers.
foreach(page IN ITEMS control display)
  add_test(NAME pages_${page}
    COMMAND node --test --test-reporter=spec ${page}.test.js
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(pages_${page} PROPERTIES LABELS pages TIMEOUT 600)
endforeach()

# The shell's page API scripts, kept as .js files: each must at least parse.
file(GLOB pelmora_page_api_scripts ${PROJECT_SOURCE_DIR}/native/shell/page_api/*.js)
add_test(NAME page_api_scripts_parse COMMAND bash -c "for f in \"$@\"; do node --check \"$f\" || exit 1; done" _
         ${pelmora_page_api_scripts})
set_tests_properties(page_api_scripts_parse PROPERTIES LABELS pages)
