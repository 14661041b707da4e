# Fuzz target for the strict address parsers (checked against inet_pton),
# endpoint printing and the Linux network-table readers.
ombrix_fuzzer(network_addr_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/network_addr_fuzz.cc
              DEPS ombrix_network CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/network_addr)
