# cmake -DSOURCE_DIR=... -DOUTPUT=... -P GenerateBuildInfo.cmake
find_package(Git QUIET)
set(commit "0000000000000000000000000000000000000000")
set(tag "")
set(state "clean")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE out RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND out MATCHES "^[0-9a-f]+$")
    set(commit "${out}")
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --exact-match HEAD
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE out RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0)
    set(tag "${out}")
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE out RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND NOT out STREQUAL "")
    set(state "dirty")
  endif()
endif()
set(key "${commit}|${tag}|${state}")
set(old_key "")
if(EXISTS ${OUTPUT})
  file(STRINGS ${OUTPUT} lines REGEX "^// key: ")
  if(lines)
    string(REPLACE "// key: " "" old_key "${lines}")
  endif()
endif()
if(NOT old_key STREQUAL key)
  string(TIMESTAMP now "%Y-%m-%dT%H:%M:%SZ" UTC)
  file(WRITE ${OUTPUT}.tmp
"// Generated at build time; do not edit.
// key: ${key}
#pragma once
#define OMBRIX_GIT_COMMIT \"${commit}\"
#define OMBRIX_GIT_TAG \"${tag}\"
#define OMBRIX_TREE_STATE \"${state}\"
#define OMBRIX_BUILD_TIME \"${now}\"
")
  file(RENAME ${OUTPUT}.tmp ${OUTPUT})
endif()
