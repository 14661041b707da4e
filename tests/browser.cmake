# The console page in Chromium against a stand-in console server: states,
# requests and dialogs (tests/browser). Screenshots of each state go to the
# build tree. Skipped (77) when node, Chromium or the npm packages are missing.
add_test(NAME browser_console_page
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/browser/run.sh ${CMAKE_BINARY_DIR}/browser-screenshots)
set_tests_properties(browser_console_page PROPERTIES
  LABELS browser SKIP_RETURN_CODE 77 TIMEOUT 180)
# The same page against a real ombrix-core in its own network namespace, with
# a simulated console on its LAN and ombrix-phone making a session.
add_test(NAME browser_console_core
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/browser/core_netns.sh $<TARGET_FILE:ombrix-core>
          $<TARGET_FILE:ombrix-console-sim> $<TARGET_FILE:ombrix-phone> ${CMAKE_BINARY_DIR}/browser-screenshots)
set_tests_properties(browser_console_core PROPERTIES
  LABELS "browser;netns" RESOURCE_LOCK netns SKIP_RETURN_CODE 77 TIMEOUT 180)
