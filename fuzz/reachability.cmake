# Reachability parsers: STUN replies, SSDP headers, UPnP description and
# SOAP answers, PCP / NAT-PMP answers.
ombrix_fuzzer(reach_stun_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/reach_stun_fuzz.cc
              DEPS ombrix_network CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/reach_stun)
ombrix_fuzzer(reach_ssdp_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/reach_ssdp_fuzz.cc
              DEPS ombrix_network CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/reach_ssdp)
ombrix_fuzzer(reach_upnp_xml_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/reach_upnp_xml_fuzz.cc
              DEPS ombrix_network CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/reach_upnp_xml)
ombrix_fuzzer(reach_pcp_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/reach_pcp_fuzz.cc
              DEPS ombrix_network CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/reach_pcp)
