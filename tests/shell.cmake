# The desktop shell as a program: under Xvfb with a D-Bus session, in a
# network namespace, with a stand-in core (only when ombrix-desktop is built).
if(TARGET ombrix-desktop)
  add_test(NAME shell_desktop_xvfb_netns
    COMMAND ${PROJECT_SOURCE_DIR}/shell/tests/desktop_xvfb_netns.sh $<TARGET_FILE:ombrix-desktop> ${PROJECT_SOURCE_DIR})
  set_tests_properties(shell_desktop_xvfb_netns PROPERTIES
    LABELS "netns;desktop" RESOURCE_LOCK netns SKIP_RETURN_CODE 77 TIMEOUT 180
    # The window's screenshot is kept beside the build for a look.
    ENVIRONMENT "SHOT_DIR=${CMAKE_BINARY_DIR}")
endif()
