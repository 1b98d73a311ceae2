# The operator and display pages in Debian's Chromium (playwright-core, node's test runner).
# The test files are named explicitly so that node --test never picks up the helpers.
add_test(NAME pages
  COMMAND node --test --test-reporter=spec control.test.js display.test.js
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(pages PROPERTIES LABELS pages TIMEOUT 900)
