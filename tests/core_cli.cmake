# ombrix-core as a process: command line, --version, start-up, config.json,
# the UDP port, stop signals and exit statuses, inside network namespaces.
add_test(NAME core_cli_netns
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/core_cli_netns.sh $<TARGET_FILE:ombrix-core> ${PROJECT_SOURCE_DIR})
set_tests_properties(core_cli_netns PROPERTIES
  LABELS netns RESOURCE_LOCK netns SKIP_RETURN_CODE 77 TIMEOUT 180)
