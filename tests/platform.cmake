# The core as a service: the system unit (installed by scripts/install.sh,
# checked by systemd-analyze verify and security) and the service manager's
# notifications from a real ombrix-core in a network namespace.
add_test(NAME platform_service_netns
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/platform_service_netns.sh $<TARGET_FILE:ombrix-core> ${PROJECT_SOURCE_DIR})
set_tests_properties(platform_service_netns PROPERTIES
  LABELS netns RESOURCE_LOCK netns SKIP_RETURN_CODE 77 TIMEOUT 120)
