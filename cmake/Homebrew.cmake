# On macOS, Homebrew's keg-only formulae (openssl@3, icu4c, sqlite) are kept
# out of its prefix, where nothing finds them unasked: their folders go first
# in CMAKE_PREFIX_PATH and PKG_CONFIG_PATH. Without that, pkg-config takes
# the sqlite3.pc of Apple's SDK, the system's own SQLite, whose version and
# options are Apple's. Set RBCLI_HOMEBREW=OFF to leave the search alone.
option(RBCLI_HOMEBREW "On macOS, look for Homebrew's keg-only formulae" ON)
if(APPLE AND RBCLI_HOMEBREW)
  find_program(RBCLI_BREW brew)
  if(RBCLI_BREW)
    foreach(formula sqlite icu4c openssl@3)
      execute_process(COMMAND ${RBCLI_BREW} --prefix ${formula}
                      OUTPUT_VARIABLE keg OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE failed ERROR_QUIET)
      # brew names the folder of a formula that is not installed too.
      if(NOT failed AND IS_DIRECTORY "${keg}")
        list(PREPEND CMAKE_PREFIX_PATH "${keg}")
        set(ENV{PKG_CONFIG_PATH} "${keg}/lib/pkgconfig:$ENV{PKG_CONFIG_PATH}")
      endif()
    endforeach()
  endif()
endif()
