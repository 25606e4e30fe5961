# Cross toolchain for the UEFI driver image: clang compiling for the x64
# Windows object format (COFF, Microsoft x64 calling convention) and lld-link
# producing the PE32+ image.
#
# The system is Generic on purpose: CMake's Windows platform modules would
# assume an MSVC environment (runtime libraries, manifests, import libraries)
# that a firmware image has none of. Image.cmake supplies the link rule.

set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(FERNCLIFF_UEFI_TARGET x86_64-unknown-windows)

find_program(CMAKE_CXX_COMPILER NAMES clang++ clang++-14 REQUIRED)
find_program(CMAKE_LINKER NAMES lld-link lld-link-14 REQUIRED)
# Archives are never linked into the image, but CMake's compiler checks
# build one; llvm-ar understands COFF symbol tables, a host ar may not.
find_program(CMAKE_AR NAMES llvm-ar llvm-ar-14 REQUIRED)
find_program(CMAKE_RANLIB NAMES llvm-ranlib llvm-ranlib-14 REQUIRED)

# As a plain flag rather than CMAKE_CXX_COMPILER_TARGET: CMake recognises
# this target as MSVC-like and, without its Windows modules, would then drop
# the target option from the compile lines.
set(CMAKE_CXX_FLAGS_INIT "--target=${FERNCLIFF_UEFI_TARGET}")

# There is no C runtime to link a test program against.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Nothing of the build machine may be found for the target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
