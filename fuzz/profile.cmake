# Fuzz targets for the configuration file decoder and the signal-server
# setting normaliser.
ombrix_fuzzer(config_decode_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/config_decode_fuzz.cc
              DEPS ombrix_profile CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/config_decode)
ombrix_fuzzer(signal_url_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/signal_url_fuzz.cc
              DEPS ombrix_profile CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/signal_url)
# Fuzz target for the checks of display names and custom hosts.
ombrix_fuzzer(settings_check_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/settings_check_fuzz.cc
              DEPS ombrix_profile CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/settings_check)
