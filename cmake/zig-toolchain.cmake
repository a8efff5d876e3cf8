# Cross-builds the modules with zig's clang against an old GNU C library, for
# the release wheels: the C library's symbols a module may use are those of
# the glibc version named in the target, whatever the build machine has.
#
#   ZELKOR_ZIG=/path/to/zig ZELKOR_ZIG_TARGET=aarch64-linux-gnu.2.17 \
#       cmake -DCMAKE_TOOLCHAIN_FILE=cmake/zig-toolchain.cmake -DPython_SOABI=cpython-313-aarch64-linux-gnu ...
#
# Both come from the environment, which try_compile's projects inherit too.
# zig compiles LLVM's C++ library (libc++, libc++abi, libunwind) for the
# target and links it in statically; its first link for a target takes about
# a minute, later ones reuse zig's cache.
set(_zig "$ENV{ZELKOR_ZIG}")
set(_target "$ENV{ZELKOR_ZIG_TARGET}")
if(NOT _zig OR NOT _target)
  message(FATAL_ERROR "zig-toolchain.cmake needs ZELKOR_ZIG and ZELKOR_ZIG_TARGET in the environment")
endif()
string(REGEX MATCH "^[^-]+" _arch "${_target}")

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR "${_arch}")
# the compiler with its mandatory arguments, as CC="zig cc" would give it
set(CMAKE_CXX_COMPILER "${_zig}" c++ -target "${_target}")
# zig carries llvm-ar; the host's ar may not know the target's objects
set(CMAKE_CXX_ARCHIVE_CREATE "\"${_zig}\" ar qc <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "\"${_zig}\" ar q <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_FINISH "\"${_zig}\" ranlib <TARGET>")
# stripped as linked: the host's strip may not know the target
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-s")
set(CMAKE_STRIP "")
# headers and libraries come from zig and from the paths given; nothing of the host's
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
