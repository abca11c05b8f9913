# OOG_SANITIZE=address builds with ASan and UBSan; OOG_SANITIZE=thread with TSan.
set(OOG_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")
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
elseif(NOT OOG_SANITIZE STREQUAL "")
  message(FATAL_ERROR "OOG_SANITIZE must be empty, address or thread")
endif()
