# ombrix-reach: STUN and router port mapping from this machine, as JSON lines.
ombrix_program(ombrix-reach SOURCES ${CMAKE_CURRENT_LIST_DIR}/reach/main.cc DEPS ombrix_network)
