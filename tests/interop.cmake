# An independent phone client in Python, written from docs/protocol.md, run
# against ombrix-core inside a network namespace of its own.
add_test(NAME interop_python
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/interop/run_interop.sh $<TARGET_FILE_DIR:ombrix-core>)
set_tests_properties(interop_python PROPERTIES
  LABELS netns RESOURCE_LOCK netns SKIP_RETURN_CODE 77 TIMEOUT 120)
