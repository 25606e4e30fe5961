# No uninitialised byte reaches the TPM or its log: every shipped machine
# booted under Valgrind's memcheck, while the TPM model asks memcheck about
# each event and each buffer to hash it is handed (sim/Memcheck.h); pool
# and pages come from the simulator undefined. Memcheck cannot run the
# sanitizer build, so these tests live in the host build:
#   ctest --preset host -L uninit
if(FERNCLIFF_SANITIZE OR FERNCLIFF_SANITIZE_THREAD)
  return()
endif()
find_program(FERNCLIFF_VALGRIND valgrind REQUIRED)
file(GLOB FERNCLIFF_UNINIT_MACHINES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/*.json)
foreach(machine ${FERNCLIFF_UNINIT_MACHINES})
  get_filename_component(name ${machine} NAME_WE)
  add_test(NAME uninit.${name}
           COMMAND ${FERNCLIFF_VALGRIND} --tool=memcheck --error-exitcode=99 --track-origins=yes
                   $<TARGET_FILE:ferncliff-sim> ${machine})
  set_tests_properties(uninit.${name} PROPERTIES LABELS uninit)
endforeach()
