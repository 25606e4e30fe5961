# Host build: the driver libraries as the tests link them, the host side of
# the hardware seam, the simulated machine, the tools and the test suites.

option(FERNCLIFF_SANITIZE "AddressSanitizer + UndefinedBehaviorSanitizer" OFF)
if(FERNCLIFF_SANITIZE)
  # Coverage for the fuzzers too (fuzz/); the tests run unchanged with it.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=address,undefined)
endif()
option(FERNCLIFF_SANITIZE_THREAD "ThreadSanitizer, for the verifier's work on threads" OFF)
if(FERNCLIFF_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
# DWARF 4: the Valgrind of Debian 12 cannot read clang's default DWARF 5,
# and the uninitialised-byte runs (cmake/Uninit.cmake) need it to name lines.
add_compile_options(-gdwarf-4)

find_package(GTest REQUIRED)
include(GoogleTest)

# Driver code: compiled freestanding, exactly as for the image.
add_library(ferncliff_driver STATIC ${FERNCLIFF_KIT_SOURCES} ${FERNCLIFF_DRIVER_SOURCES})
target_include_directories(ferncliff_driver PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
target_compile_options(ferncliff_driver PRIVATE ${FERNCLIFF_FREESTANDING_FLAGS})

# The host backend of the hardware seam and the simulated machine are
# ordinary hosted C++.
set(FERNCLIFF_HOST_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter -Wno-missing-field-initializers)
add_subdirectory(${CMAKE_SOURCE_DIR}/eventlog ${CMAKE_BINARY_DIR}/eventlog)
add_subdirectory(${CMAKE_SOURCE_DIR}/attest ${CMAKE_BINARY_DIR}/attest)
file(GLOB FERNCLIFF_PLATFORM_HOST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/host/*.cpp)
file(GLOB FERNCLIFF_SIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/*.cpp)
add_library(ferncliff_sim STATIC ${FERNCLIFF_PLATFORM_HOST_SOURCES} ${FERNCLIFF_SIM_SOURCES})
target_include_directories(ferncliff_sim PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
target_compile_options(ferncliff_sim PRIVATE ${FERNCLIFF_HOST_WARNINGS})
target_link_libraries(ferncliff_sim PUBLIC ferncliff_eventlog)

# Driver + seam + simulator: what every test and tool links.
add_library(ferncliff_machine INTERFACE)
target_link_libraries(ferncliff_machine INTERFACE ferncliff_driver ferncliff_sim)
# The driver and the seam refer to each other; the linker must see both.
target_link_options(ferncliff_machine INTERFACE -Wl,--start-group)
target_link_libraries(ferncliff_machine INTERFACE -Wl,--end-group)

# The capture application's reading and writing, without its UEFI entry
# and files: compiled freestanding as for its image, run by the tests on
# the simulated machine.
set(FERNCLIFF_CAPTURE_CORE_SOURCES
  ${CMAKE_SOURCE_DIR}/capture/Capture.cpp ${CMAKE_SOURCE_DIR}/capture/Folder.cpp
  ${CMAKE_SOURCE_DIR}/capture/MemoryView.cpp ${CMAKE_SOURCE_DIR}/capture/Text.cpp)
add_library(ferncliff_capture STATIC ${FERNCLIFF_CAPTURE_CORE_SOURCES})
target_include_directories(ferncliff_capture PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
target_compile_options(ferncliff_capture PRIVATE ${FERNCLIFF_FREESTANDING_FLAGS})
target_link_libraries(ferncliff_capture PUBLIC ferncliff_machine)
set_property(GLOBAL APPEND PROPERTY FERNCLIFF_TOOL_LIBRARIES ferncliff_capture)

# Tools first: a tool may offer a library its tests link (listed in the
# global property FERNCLIFF_TOOL_LIBRARIES).
file(GLOB FERNCLIFF_TOOL_CMAKE CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/*/CMakeLists.txt)
foreach(tool ${FERNCLIFF_TOOL_CMAKE})
  get_filename_component(tool_dir ${tool} DIRECTORY)
  add_subdirectory(${tool_dir})
endforeach()
get_property(FERNCLIFF_TOOL_LIBRARIES GLOBAL PROPERTY FERNCLIFF_TOOL_LIBRARIES)
add_subdirectory(${CMAKE_SOURCE_DIR}/benchmarks ${CMAKE_BINARY_DIR}/benchmarks)
add_subdirectory(${CMAKE_SOURCE_DIR}/integration/keylime ${CMAKE_BINARY_DIR}/keylime)
if(FERNCLIFF_SANITIZE)
  add_subdirectory(${CMAKE_SOURCE_DIR}/fuzz ${CMAKE_BINARY_DIR}/fuzz)
endif()
include(cmake/Uninit.cmake)

# One test program per folder under tests/, each test run by CTest in a
# process of its own so that the driver's module state starts fresh.
file(GLOB FERNCLIFF_TEST_DIRS LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/*)
file(GLOB FERNCLIFF_TEST_SUPPORT CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
foreach(dir ${FERNCLIFF_TEST_DIRS})
  if(NOT IS_DIRECTORY ${dir})
    continue()
  endif()
  get_filename_component(name ${dir} NAME)
  if(name STREQUAL "support")
    continue()
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*Test.cpp)
  if(NOT sources)
    continue()
  endif()
  add_executable(test_${name} ${sources} ${FERNCLIFF_TEST_SUPPORT})
  target_compile_options(test_${name} PRIVATE ${FERNCLIFF_HOST_WARNINGS})
  target_compile_definitions(test_${name} PRIVATE
    FERNCLIFF_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    FERNCLIFF_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_link_libraries(test_${name} PRIVATE ferncliff_machine ${FERNCLIFF_TOOL_LIBRARIES}
    GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${name})
endforeach()


# Formatting check over every source of the tree.
file(GLOB_RECURSE FERNCLIFF_FORMAT_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/include/*.h ${CMAKE_SOURCE_DIR}/kit/*.[ch]* ${CMAKE_SOURCE_DIR}/measurement/*.[ch]*
  ${CMAKE_SOURCE_DIR}/silicon/*.[ch]* ${CMAKE_SOURCE_DIR}/debug/*.[ch]* ${CMAKE_SOURCE_DIR}/platform/*.[ch]*
  ${CMAKE_SOURCE_DIR}/sim/*.[ch]* ${CMAKE_SOURCE_DIR}/eventlog/*.[ch]* ${CMAKE_SOURCE_DIR}/attest/*.[ch]* ${CMAKE_SOURCE_DIR}/tests/*.[ch]*
  ${CMAKE_SOURCE_DIR}/tools/*.[ch]* ${CMAKE_SOURCE_DIR}/harness/*.[ch]* ${CMAKE_SOURCE_DIR}/capture/*.[ch]*
  ${CMAKE_SOURCE_DIR}/fuzz/*.cpp ${CMAKE_SOURCE_DIR}/benchmarks/*.cpp)
add_custom_target(format-check
  COMMAND clang-format --dry-run --Werror ${FERNCLIFF_FORMAT_SOURCES}
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} COMMENT "clang-format check")
add_custom_target(format
  COMMAND clang-format -i ${FERNCLIFF_FORMAT_SOURCES}
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} COMMENT "clang-format")
