# Sourced by the build scripts: when ccache is installed, the compiler cache
# that lets a fresh checkout on a machine that has built the project before
# skip the units whose inputs have not changed (CI builds the whole project
# five times from a clean checkout). Sets `launcher`, the CMake arguments
# that compile through it (empty without ccache). Paths under the checkout
# are hashed relative to it; the size holds the five builds of a checkout.
# Settings the caller has made stay.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-16G}
  # Checkouts in other folders share hits: the build folder is not hashed
  # (a hit made elsewhere then names that folder in its debug information).
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  # The compiler's contents, not its file's time, decide a hit.
  export CCACHE_COMPILERCHECK=${CCACHE_COMPILERCHECK:-content}
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
