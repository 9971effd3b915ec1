# CMake toolchain of make dist: zig's clang (tools/zig-c++) for the target in ZIG_TARGET, such as
# x86_64-linux-gnu.2.17 or aarch64-linux-gnu.2.17, this machine's architecture or another.
string(REGEX MATCH "^[^-]+" processor "$ENV{ZIG_TARGET}")
if(NOT processor STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR ${processor})
  # pybind11 then takes the modules' file name suffix from scikit-build-core (which has it from
  # SETUPTOOLS_EXT_SUFFIX) instead of asking this machine's Python.
  set(PYBIND11_USE_CROSSCOMPILING ON)
endif()
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig-c++)
# pybind11 strips the modules; binutils' strip reads this machine's architecture alone.
find_program(CMAKE_STRIP llvm-strip REQUIRED)
# zig links libc++ into each module.
set(HEXPICKLE_OWN_CXX_RUNTIME ON CACHE BOOL "")
