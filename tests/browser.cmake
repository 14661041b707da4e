# The console page in Chromium against a stand-in console server: states,
# requests and dialogs (tests/browser). Screenshots of each state go to the
# build tree. Skipped (77) when node, Chromium or the npm packages are missing.
add_test(NAME browser_console_page
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/browser/run.sh ${CMAKE_BINARY_DIR}/browser-screenshots)
set_tests_properties(browser_console_page PROPERTIES
  LABELS browser SKIP_RETURN_CODE 77 TIMEOUT 180)
