# Warnings shared by product and test code; all of them are errors.
add_library(oog_warnings INTERFACE)
target_compile_options(oog_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wnull-dereference -Werror)
