include(GoogleTest)

# pelbux_unit_test(NAME SOURCES... LIBS ...): one GoogleTest binary, each case a CTest test
# labelled "unit". Like every test binary it links the test environment object.
function(pelbux_unit_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  # Helpers shared by the unit tests live in tests/unit/support/.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit)
  # The test sources themselves compile unoptimised: at -O2 they were half of the main tree's
  # compile time, and optimising them buys nothing, since the libraries they test keep the
  # tree's own flags (the sanitizer tree already builds everything this way).
  target_compile_options(${name} PRIVATE -O0)
  target_link_libraries(${name} PRIVATE ${T_LIBS} pelbux_test_env GTest::gmock GTest::gtest
                                        GTest::gtest_main)
  gtest_discover_tests(${name} PROPERTIES LABELS ${T_LABEL} DISCOVERY_TIMEOUT 30)
endfunction()

# pelbux_add_subdirs(): add every direct sub-directory that has a CMakeLists.txt, so that each
# area of the tree owns its own build file.
macro(pelbux_add_subdirs)
  file(GLOB _pelbux_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _pelbux_children)
  foreach(_child IN LISTS _pelbux_children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()
