# Image build: every driver source plus the x64 hardware backend, linked by
# lld-link into FerncliffMeasurement.efi, a PE32+ boot-service driver.
# Configured through toolchain-uefi.cmake (preset "image").

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "The image build needs clang (got ${CMAKE_CXX_COMPILER_ID}); "
                      "configure with -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-uefi.cmake")
endif()
if(NOT CMAKE_LINKER MATCHES "lld-link")
  message(FATAL_ERROR "The image build links with lld-link (got '${CMAKE_LINKER}')")
endif()

file(GLOB FERNCLIFF_PLATFORM_X64_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/x64/*.cpp)

set(FERNCLIFF_IMAGE_COMPILE_FLAGS
  # Same language as the host build of these sources: the Windows target
  # would otherwise switch on Microsoft dialect extensions and delayed
  # template parsing.
  -fno-ms-compatibility -fno-ms-extensions -fno-delayed-template-parsing
  # Only the compiler's own freestanding headers; nothing of a C library.
  -nostdlibinc
  # No runtime exists to provide the cookie, the stack probe (__chkstk) or
  # the unwinder that these would call or feed.
  -fno-stack-protector -mno-stack-arg-probe
  -fno-asynchronous-unwind-tables -fno-unwind-tables
  # Interrupt and firmware handlers may run on the driver's stack.
  -mno-red-zone
  # One section per function and object so /opt:ref drops what is unused.
  -ffunction-sections -fdata-sections
  # Fixed regardless of build type: smallest code, no debug records, and
  # link-time optimisation, which folds the constant debug-enable tests and
  # inlines small helpers across libraries (about a fifth of the image).
  -Oz -g0 -flto)

set(FERNCLIFF_IMAGE_LINK_FLAGS
  /nodefaultlib
  /machine:x64
  /subsystem:efi_boot_service_driver
  /entry:DriverImageEntry
  # Base relocations stay: firmware loads the driver wherever it has room.
  /fixed:no /dynamicbase
  # A zero time stamp instead of /Brepro: /Brepro records its hash in a
  # debug directory, and the image must carry none.
  /timestamp:0
  /debug:none
  # Drop unreferenced sections; fold identical ones, except functions whose
  # address is taken (plain /opt:icf would make distinct callbacks compare
  # equal).
  /opt:ref /opt:safeicf
  # Sections stay page-aligned in memory so firmware can map code
  # read-only/executable and data non-executable; on disk 32 bytes suffice.
  # (4096 is lld-link's default for x64; naming it only draws a warning.)
  /filealign:32
  # Where the bytes went, for size work; not part of the image.
  /lldmap:${CMAKE_BINARY_DIR}/FerncliffMeasurement.map)

# CMake takes this clang for an MSVC-like compiler but, on the Generic
# system, loads none of the rules that would go with that; header
# dependencies are restored here so that Ninja rebuilds after header edits.
set(CMAKE_DEPFILE_FLAGS_CXX "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
set(CMAKE_CXX_DEPFILE_FORMAT gcc)
set(CMAKE_CXX_DEPENDS_USE_COMPILER TRUE)

# lld-link directly, not through the compiler driver: the driver would add
# the Windows runtime's libraries and options.
set(CMAKE_CXX_LINK_EXECUTABLE "<CMAKE_LINKER> <LINK_FLAGS> <OBJECTS> /out:<TARGET>")

add_executable(ferncliff_image
  ${FERNCLIFF_KIT_SOURCES} ${FERNCLIFF_DRIVER_SOURCES} ${FERNCLIFF_PLATFORM_X64_SOURCES})
set_target_properties(ferncliff_image PROPERTIES
  OUTPUT_NAME FerncliffMeasurement
  SUFFIX .efi
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_include_directories(ferncliff_image PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
target_compile_options(ferncliff_image PRIVATE
  ${FERNCLIFF_FREESTANDING_FLAGS} ${FERNCLIFF_IMAGE_COMPILE_FLAGS})
target_link_options(ferncliff_image PRIVATE ${FERNCLIFF_IMAGE_LINK_FLAGS})

# Bytes per section and in total: cmake --build --preset image --target size-report
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_custom_target(size-report
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/size-report
            $<TARGET_FILE:ferncliff_image>
    DEPENDS ferncliff_image
    USES_TERMINAL
    VERBATIM)
else()
  add_custom_target(size-report
    COMMAND ${CMAKE_COMMAND} -E echo "size-report needs python3, which was not found"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
endif()

# The platform harness: a UEFI application that plays the rest of a server
# on real firmware (OVMF under QEMU) for the real-firmware run. Test
# equipment, built with the same toolchain; not part of the shipped image.
file(GLOB FERNCLIFF_HARNESS_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/harness/*.cpp)
add_executable(ferncliff_harness
  ${FERNCLIFF_HARNESS_SOURCES}
  ${CMAKE_SOURCE_DIR}/kit/BaseMemoryLib.cpp ${CMAKE_SOURCE_DIR}/kit/Print.cpp
  ${CMAKE_SOURCE_DIR}/kit/String.cpp ${CMAKE_SOURCE_DIR}/kit/ServicesTables.cpp
  ${FERNCLIFF_PLATFORM_X64_SOURCES})
set_target_properties(ferncliff_harness PROPERTIES
  OUTPUT_NAME FerncliffHarness
  SUFFIX .efi
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_include_directories(ferncliff_harness PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
target_compile_options(ferncliff_harness PRIVATE
  ${FERNCLIFF_FREESTANDING_FLAGS} ${FERNCLIFF_IMAGE_COMPILE_FLAGS})
string(REPLACE "/subsystem:efi_boot_service_driver" "/subsystem:efi_application"
       FERNCLIFF_HARNESS_LINK_FLAGS "${FERNCLIFF_IMAGE_LINK_FLAGS}")
string(REPLACE "/entry:DriverImageEntry" "/entry:HarnessEntry"
       FERNCLIFF_HARNESS_LINK_FLAGS "${FERNCLIFF_HARNESS_LINK_FLAGS}")
string(REPLACE "FerncliffMeasurement.map" "FerncliffHarness.map"
       FERNCLIFF_HARNESS_LINK_FLAGS "${FERNCLIFF_HARNESS_LINK_FLAGS}")
target_link_options(ferncliff_harness PRIVATE ${FERNCLIFF_HARNESS_LINK_FLAGS})
