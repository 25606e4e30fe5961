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

# Where the image reaches PCI Express configuration space. The shipped image
# is built for 0x80000000; a platform whose window lies elsewhere builds its
# own with -DFERNCLIFF_PCI_EXPRESS_BASE_ADDRESS=... (a 256 MiB-aligned
# address; the window spans 256 buses).
set(FERNCLIFF_PCI_EXPRESS_BASE_ADDRESS 0x80000000 CACHE STRING
    "Base of the PCI Express configuration window the image uses")
if(NOT FERNCLIFF_PCI_EXPRESS_BASE_ADDRESS MATCHES "^0[xX][0-9a-fA-F]+$")
  message(FATAL_ERROR "FERNCLIFF_PCI_EXPRESS_BASE_ADDRESS must be a hexadecimal address such as "
                      "0x80000000 (got '${FERNCLIFF_PCI_EXPRESS_BASE_ADDRESS}')")
endif()
math(EXPR FERNCLIFF_BASE_REMAINDER "${FERNCLIFF_PCI_EXPRESS_BASE_ADDRESS} % 0x10000000")
if(NOT FERNCLIFF_BASE_REMAINDER EQUAL 0)
  message(FATAL_ERROR "FERNCLIFF_PCI_EXPRESS_BASE_ADDRESS ${FERNCLIFF_PCI_EXPRESS_BASE_ADDRESS} "
                      "is not a multiple of 256 MiB (0x10000000)")
endif()
target_compile_definitions(ferncliff_image PRIVATE
  FERNCLIFF_PCI_EXPRESS_BASE_ADDRESS=${FERNCLIFF_PCI_EXPRESS_BASE_ADDRESS})

# The variant for platforms whose PCI Express configuration window is at
# 0xB0000000 (QEMU's q35 under OVMF): the same sources with that one build
# setting changed, in q35/. The native real-firmware run boots it, since the
# window cannot move under the whole of DXE.
set(FERNCLIFF_Q35_CONFIG_BASE 0xB0000000)
add_executable(ferncliff_image_q35
  ${FERNCLIFF_KIT_SOURCES} ${FERNCLIFF_DRIVER_SOURCES} ${FERNCLIFF_PLATFORM_X64_SOURCES})
set_target_properties(ferncliff_image_q35 PROPERTIES
  OUTPUT_NAME FerncliffMeasurement
  SUFFIX .efi
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/q35)
target_include_directories(ferncliff_image_q35 PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
target_compile_options(ferncliff_image_q35 PRIVATE
  ${FERNCLIFF_FREESTANDING_FLAGS} ${FERNCLIFF_IMAGE_COMPILE_FLAGS})
target_compile_definitions(ferncliff_image_q35 PRIVATE
  FERNCLIFF_PCI_EXPRESS_BASE_ADDRESS=${FERNCLIFF_Q35_CONFIG_BASE})
string(REPLACE "${CMAKE_BINARY_DIR}/FerncliffMeasurement.map" "${CMAKE_BINARY_DIR}/q35/FerncliffMeasurement.map"
       FERNCLIFF_Q35_LINK_FLAGS "${FERNCLIFF_IMAGE_LINK_FLAGS}")
target_link_options(ferncliff_image_q35 PRIVATE ${FERNCLIFF_Q35_LINK_FLAGS})

# The driver as a firmware file, FerncliffMeasurement.ffs beside each .efi:
# a DXE driver file named by the module's file GUID, with the dependency
# expression (the protocols its constructors look up: CSR access, system
# info and the PCD protocol, all ANDed), the PE32 image, the user-interface
# name and the version. make-ffs is a host program, built here with the
# same clang for the build machine.
set(FERNCLIFF_FILE_GUID B84E231E-630E-44BE-90A6-B6EF0EE00572)
set(FERNCLIFF_MODULE_VERSION 1.0)
set(FERNCLIFF_DEPEX
  07E53E7B-E480-480D-B74D-21AE179B7178,83E72B1E-6842-407C-96C3-6BDEE8255034,13A3F0F6-264A-3EF0-F2E0-DEC512342F34)
set(FERNCLIFF_MAKE_FFS ${CMAKE_BINARY_DIR}/tools/make-ffs)
add_custom_command(
  OUTPUT ${FERNCLIFF_MAKE_FFS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/tools
  COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -O1 -I${CMAKE_SOURCE_DIR}
          ${CMAKE_SOURCE_DIR}/tools/fv/Ffs.cpp ${CMAKE_SOURCE_DIR}/tools/fv/make-ffs.cpp
          -o ${FERNCLIFF_MAKE_FFS}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/fv/Ffs.cpp ${CMAKE_SOURCE_DIR}/tools/fv/Ffs.h
          ${CMAKE_SOURCE_DIR}/tools/fv/make-ffs.cpp
  COMMENT "Building make-ffs for the build machine"
  VERBATIM)
# The integration package beside them, build/image/integration/FerncliffPkg/:
# the binary module INF and the package declaration of integration/, the
# shipped image and the same dependency expression as a DXE_DEPEX file, the
# folder a platform's EDK II build takes (docs/integration.md;
# scripts/build-ovmf builds OVMF with it).
set(FERNCLIFF_INTEGRATION_DIR ${CMAKE_BINARY_DIR}/integration/FerncliffPkg)
foreach(variant ferncliff_image ferncliff_image_q35)
  get_target_property(folder ${variant} RUNTIME_OUTPUT_DIRECTORY)
  set(outputs ${folder}/FerncliffMeasurement.ffs)
  set(depex_file)
  if(variant STREQUAL "ferncliff_image")
    list(APPEND outputs ${FERNCLIFF_INTEGRATION_DIR}/FerncliffMeasurement.depex)
    set(depex_file --depex-file ${FERNCLIFF_INTEGRATION_DIR}/FerncliffMeasurement.depex)
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${FERNCLIFF_INTEGRATION_DIR}
    COMMAND ${FERNCLIFF_MAKE_FFS} ${folder}/FerncliffMeasurement.ffs
            --guid ${FERNCLIFF_FILE_GUID} --depex ${FERNCLIFF_DEPEX} ${depex_file}
            --pe32 $<TARGET_FILE:${variant}> --ui FerncliffMeasurement
            --version ${FERNCLIFF_MODULE_VERSION}
    DEPENDS ${FERNCLIFF_MAKE_FFS} ${variant}
    VERBATIM)
  add_custom_target(${variant}_ffs ALL DEPENDS ${outputs})
endforeach()
add_custom_command(
  OUTPUT ${FERNCLIFF_INTEGRATION_DIR}/FerncliffMeasurement.inf
         ${FERNCLIFF_INTEGRATION_DIR}/FerncliffPkg.dec
         ${FERNCLIFF_INTEGRATION_DIR}/FerncliffMeasurement.efi
  COMMAND ${CMAKE_COMMAND} -E make_directory ${FERNCLIFF_INTEGRATION_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/integration/FerncliffMeasurement.inf
          ${CMAKE_SOURCE_DIR}/integration/FerncliffPkg.dec $<TARGET_FILE:ferncliff_image>
          ${FERNCLIFF_INTEGRATION_DIR}
  DEPENDS ${CMAKE_SOURCE_DIR}/integration/FerncliffMeasurement.inf
          ${CMAKE_SOURCE_DIR}/integration/FerncliffPkg.dec ferncliff_image
  VERBATIM)
add_custom_target(ferncliff_integration ALL
  DEPENDS ${FERNCLIFF_INTEGRATION_DIR}/FerncliffMeasurement.inf
          ${FERNCLIFF_INTEGRATION_DIR}/FerncliffPkg.dec
          ${FERNCLIFF_INTEGRATION_DIR}/FerncliffMeasurement.efi)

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

# The platform harness, test equipment for the real-firmware runs built
# with the same toolchain and not part of the shipped image: as a UEFI
# application that plays the rest of a server and starts the driver itself
# (FerncliffHarness.efi), as a DXE driver for the firmware's own DXE volume
# (FerncliffHarnessDxe.efi; the host side packs it), and the loader that
# starts Linux after a native boot (FerncliffLoader.efi). One core serves all.
set(FERNCLIFF_HARNESS_CORE
  ${CMAKE_SOURCE_DIR}/harness/Capture.cpp ${CMAKE_SOURCE_DIR}/harness/DriverWatch.cpp
  ${CMAKE_SOURCE_DIR}/harness/Files.cpp ${CMAKE_SOURCE_DIR}/harness/Linux.cpp
  ${CMAKE_SOURCE_DIR}/harness/PciPath.cpp ${CMAKE_SOURCE_DIR}/harness/Platform.cpp
  ${CMAKE_SOURCE_DIR}/harness/Report.cpp ${CMAKE_SOURCE_DIR}/harness/Session.cpp
  ${CMAKE_SOURCE_DIR}/kit/BaseMemoryLib.cpp ${CMAKE_SOURCE_DIR}/kit/Print.cpp
  ${CMAKE_SOURCE_DIR}/kit/String.cpp ${CMAKE_SOURCE_DIR}/kit/ServicesTables.cpp
  ${FERNCLIFF_PLATFORM_X64_SOURCES})
# A UEFI image of this toolchain: sources after the subsystem, in the image
# folder or, after FOLDER, in a folder of its own.
function(ferncliff_efi target name entry subsystem)
  cmake_parse_arguments(EFI "" "FOLDER" "" ${ARGN})
  if(NOT EFI_FOLDER)
    set(EFI_FOLDER ${CMAKE_BINARY_DIR})
  endif()
  add_executable(${target} ${EFI_UNPARSED_ARGUMENTS})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${name}
    SUFFIX .efi
    RUNTIME_OUTPUT_DIRECTORY ${EFI_FOLDER})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
  target_compile_options(${target} PRIVATE
    ${FERNCLIFF_FREESTANDING_FLAGS} ${FERNCLIFF_IMAGE_COMPILE_FLAGS})
  string(REPLACE "/subsystem:efi_boot_service_driver" "/subsystem:${subsystem}"
         flags "${FERNCLIFF_IMAGE_LINK_FLAGS}")
  string(REPLACE "/entry:DriverImageEntry" "/entry:${entry}" flags "${flags}")
  string(REPLACE "${CMAKE_BINARY_DIR}/FerncliffMeasurement.map" "${EFI_FOLDER}/${name}.map" flags
         "${flags}")
  target_link_options(${target} PRIVATE ${flags})
endfunction()
function(ferncliff_harness target name entry subsystem)
  ferncliff_efi(${target} ${name} ${entry} ${subsystem} ${ARGN} ${FERNCLIFF_HARNESS_CORE})
endfunction()
ferncliff_harness(ferncliff_harness FerncliffHarness HarnessEntry efi_application
  ${CMAKE_SOURCE_DIR}/harness/Harness.cpp)
ferncliff_harness(ferncliff_harness_dxe FerncliffHarnessDxe HarnessDxeEntry
  efi_boot_service_driver ${CMAKE_SOURCE_DIR}/harness/HarnessDxe.cpp)
ferncliff_harness(ferncliff_loader FerncliffLoader LoaderEntry efi_application
  ${CMAKE_SOURCE_DIR}/harness/Loader.cpp)
# The harness with a planted misuse (a pool freed twice), in planted/: the
# tests show with it that a debug firmware's complaint fails the run.
ferncliff_harness(ferncliff_harness_dxe_planted FerncliffHarnessDxe HarnessDxeEntry
  efi_boot_service_driver ${CMAKE_SOURCE_DIR}/harness/HarnessDxe.cpp
  FOLDER ${CMAKE_BINARY_DIR}/planted)
target_compile_definitions(ferncliff_harness_dxe_planted PRIVATE
  FERNCLIFF_HARNESS_PLANTED_DOUBLE_FREE=1)

# The capture application: FerncliffCapture.efi, run from the shell of a
# real server (or by the harness) to write that server's machine file. It
# shares the harness's file helpers and reads through the same kit.
file(GLOB FERNCLIFF_CAPTURE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/capture/*.cpp)
ferncliff_efi(ferncliff_capture FerncliffCapture CaptureEntry efi_application
  ${FERNCLIFF_CAPTURE_SOURCES} ${CMAKE_SOURCE_DIR}/harness/Files.cpp
  ${CMAKE_SOURCE_DIR}/kit/BaseMemoryLib.cpp ${CMAKE_SOURCE_DIR}/kit/Print.cpp
  ${CMAKE_SOURCE_DIR}/kit/String.cpp ${CMAKE_SOURCE_DIR}/kit/ServicesTables.cpp
  ${CMAKE_SOURCE_DIR}/kit/HobLib.cpp ${FERNCLIFF_PLATFORM_X64_SOURCES})
