# Fuzz target for the desktop shell's decoders: the ready file, the console's
# state and action answers, and the window's address policy.
ombrix_fuzzer(shell_decode_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell_decode_fuzz.cc
              DEPS ombrix_shell_logic CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/shell_decode)
