# ombrix-phone: the phone-side client (library for tests, program for people).
add_library(ombrix_phone STATIC
  ${CMAKE_CURRENT_LIST_DIR}/phone/pairing.cc
  ${CMAKE_CURRENT_LIST_DIR}/phone/client.cc
  ${CMAKE_CURRENT_LIST_DIR}/phone/commands.cc
  ${CMAKE_CURRENT_LIST_DIR}/phone/media_receiver.cc
  ${CMAKE_CURRENT_LIST_DIR}/phone/options.cc
  ${CMAKE_CURRENT_LIST_DIR}/phone/stream.cc
  ${CMAKE_CURRENT_LIST_DIR}/phone/bridge.cc)
target_include_directories(ombrix_phone PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(ombrix_phone PRIVATE ${OMBRIX_WARNINGS})
target_link_libraries(ombrix_phone PUBLIC ombrix_protocol ombrix_discovery ombrix_network ombrix_base)
ombrix_program(ombrix-phone SOURCES ${CMAKE_CURRENT_LIST_DIR}/phone/main.cc DEPS ombrix_phone)
if(OMBRIX_TESTS)
  ombrix_test(phone_pairing_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/phone/pairing_test.cc DEPS ombrix_phone ombrix_profile)
  ombrix_test(phone_media_receiver_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/phone/media_receiver_test.cc DEPS ombrix_phone)
endif()
if(OMBRIX_TESTS)
  ombrix_test(phone_options_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/phone/options_test.cc DEPS ombrix_phone)
  ombrix_test(phone_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/phone/client_test.cc DEPS ombrix_phone ombrix_profile)
endif()
