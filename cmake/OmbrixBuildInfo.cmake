# The build record: commit, tag, tree state and build time are read from git
# at every build and written to a generated header, which changes (and so
# recompiles its one user) only when one of them changes.
set(OMBRIX_BUILDINFO_HEADER ${CMAKE_BINARY_DIR}/generated/ombrix_build_values.h)
add_custom_target(ombrix_buildinfo_gen
  COMMAND ${CMAKE_COMMAND}
          -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DOUTPUT=${OMBRIX_BUILDINFO_HEADER}
          -P ${PROJECT_SOURCE_DIR}/cmake/GenerateBuildInfo.cmake
  BYPRODUCTS ${OMBRIX_BUILDINFO_HEADER}
  COMMENT "Reading the build record from git")
add_library(ombrix_buildinfo_values INTERFACE)
target_include_directories(ombrix_buildinfo_values INTERFACE ${CMAKE_BINARY_DIR}/generated)
add_dependencies(ombrix_buildinfo_values ombrix_buildinfo_gen)
