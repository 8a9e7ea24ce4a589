# The service's values the program ships with. A test build links its own
# settings object (see q7_settings_object below); nothing at run time can
# change these.
set(Q7_TRUSTED_HOSTS "ctl1.q7vpn.net;ctl2.q7vpn.net;ctl3.q7vpn.net" CACHE STRING "three built-in trusted control hosts")
set(Q7_AUTHORITY_URL "https://auth.q7vpn.net" CACHE STRING "base URL of the authority web host")
set(Q7_MANIFEST_PUBKEY "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEwHNuNA7nQYWzH/EU1eEPzanRcRf+U/8Pl2gQ1ACUMeldz6K3Fz9h5An6A0vIHBwgcy84wAWrRG/TSTq/7IM+hg==" CACHE STRING "base64 DER SubjectPublicKeyInfo of the manifest key (ECDSA P-256)")
set(Q7_CLOCK_URL "https://q7vpn.net/" CACHE STRING "HTTPS URL whose Date header is the server clock source")
set(Q7_CONTROL_LABEL_C2S "q7ctl->srv" CACHE STRING "control channel label, client to server (10 ASCII bytes)")
set(Q7_CONTROL_LABEL_S2C "q7ctl<-srv" CACHE STRING "control channel label, server to client (10 ASCII bytes)")
set(Q7_PROBE_HOST "q7vpn.net" CACHE STRING "host dialed on port 443 to prove the direct WAN path")

function(q7_check_label var value)
  string(LENGTH "${value}" _len)
  if(NOT _len EQUAL 10 OR NOT "${value}" MATCHES "^[ -~]+$")
    message(FATAL_ERROR "${var} must be exactly 10 ASCII bytes, got \"${value}\" (${_len})")
  endif()
endfunction()

# q7_settings_object(<target> HOSTS <list> AUTHORITY <url> PUBKEY <b64> CLOCK <url>
#                    C2S <label> S2C <label> PROBE <host>)
# Builds a static library holding one settings object with these values.
function(q7_settings_object target)
  cmake_parse_arguments(S "" "AUTHORITY;PUBKEY;CLOCK;C2S;S2C;PROBE" "HOSTS" ${ARGN})
  q7_check_label(C2S "${S_C2S}")
  q7_check_label(S2C "${S_S2C}")
  list(LENGTH S_HOSTS _n)
  if(NOT _n EQUAL 3)
    message(FATAL_ERROR "${target}: exactly three trusted hosts expected, got ${_n}")
  endif()
  set(Q7S_HOSTS "")
  foreach(h IN LISTS S_HOSTS)
    string(APPEND Q7S_HOSTS "\"${h}\", ")
  endforeach()
  set(Q7S_AUTHORITY "${S_AUTHORITY}")
  set(Q7S_PUBKEY "${S_PUBKEY}")
  set(Q7S_CLOCK "${S_CLOCK}")
  set(Q7S_C2S "${S_C2S}")
  set(Q7S_S2C "${S_S2C}")
  set(Q7S_PROBE "${S_PROBE}")
  configure_file(${PROJECT_SOURCE_DIR}/src/settings/settings.cpp.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp @ONLY)
  add_library(${target} OBJECT ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()
