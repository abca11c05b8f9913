# OOG_SANITIZE=address builds with ASan and UBSan; OOG_SANITIZE=thread with
# TSan; OOG_SANITIZE=fuzzer (clang only) instruments for libFuzzer with ASan
# and UBSan and adds the fuzz targets of fuzz/.
set(OOG_SANITIZE "" CACHE STRING "Sanitizer build: empty, address, thread or fuzzer")
add_library(oog_sanitizers INTERFACE)
if(OOG_SANITIZE STREQUAL "address")
  target_compile_options(oog_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  target_link_options(oog_sanitizers INTERFACE -fsanitize=address,undefined)
elseif(OOG_SANITIZE STREQUAL "thread")
  target_compile_options(oog_sanitizers INTERFACE -fsanitize=thread
                         -fno-omit-frame-pointer)
  target_link_options(oog_sanitizers INTERFACE -fsanitize=thread)
elseif(OOG_SANITIZE STREQUAL "fuzzer")
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "OOG_SANITIZE=fuzzer needs clang (CXX=clang++)")
  endif()
  target_compile_options(oog_sanitizers INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  target_link_options(oog_sanitizers INTERFACE -fsanitize=address,undefined)
elseif(NOT OOG_SANITIZE STREQUAL "")
  message(FATAL_ERROR "OOG_SANITIZE must be empty, address, thread or fuzzer")
endif()
