# Tests of a cross build (Windows): only the unit tests, which need nothing
# of the build host, run through CMAKE_CROSSCOMPILING_EMULATOR (Wine). The
# component and system tests drive the real peers of the build host and run
# against the Linux build; test.sh runs the daemon itself under Wine.
find_package(GTest REQUIRED)
include(GoogleTest)

function(dorn_gtest name)
  cmake_parse_arguments(T "" "PREFIX" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE dorn_options GTest::gtest GTest::gtest_main ${T_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 TEST_PREFIX "${T_PREFIX}" PROPERTIES LABELS "${T_LABELS}")
endfunction()

# Script tests need the build host's tools around a Linux dornd.
function(dorn_script_test name)
endfunction()

file(GLOB areas LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/unit/*)
foreach(area ${areas})
  if(EXISTS ${area}/CMakeLists.txt)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${area})
    add_subdirectory(${area} ${CMAKE_BINARY_DIR}/${rel})
  endif()
endforeach()
