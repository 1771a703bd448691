# Warnings for our own targets; -Werror only when asked for (CI does).
add_library(rbcli_warnings INTERFACE)
target_compile_options(rbcli_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
if(RBCLI_WERROR)
  target_compile_options(rbcli_warnings INTERFACE -Werror)
endif()

if(RBCLI_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
