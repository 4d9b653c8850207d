# Adds every direct sub-folder of DIR that has a CMakeLists.txt, in name order.
function(quimbo_add_subdirs dir)
  file(GLOB children RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}/${dir}" "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt")
      add_subdirectory("${dir}/${child}")
    endif()
  endforeach()
endfunction()

# quimbo_library(NAME [EXCLUDE folder...] [DEPS lib...]): a static library of every .cpp below
# the current folder but those below the EXCLUDE sub-folders (which belong to another target,
# as the program does in product/app), with the folder's parent (product/) as its include root,
# so headers are named "cpu/mem.hpp".
function(quimbo_library name)
  cmake_parse_arguments(Q "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(folder IN LISTS Q_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${folder}/")
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/..")
    target_link_libraries(${name} PUBLIC ${Q_DEPS})
  else()  # a subsystem whose first sources have not arrived yet
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/..")
    target_link_libraries(${name} INTERFACE ${Q_DEPS})
  endif()
endfunction()

# The properties every test case gets: the environment the build kind's tests need
# (QUIMBO_TEST_ENVIRONMENT, one NAME=OP:VALUE modification, set by the top CMakeLists.txt).
if(QUIMBO_TEST_ENVIRONMENT)
  set(QUIMBO_TEST_PROPERTIES PROPERTIES ENVIRONMENT_MODIFICATION "${QUIMBO_TEST_ENVIRONMENT}")
else()
  set(QUIMBO_TEST_PROPERTIES "")
endif()

# quimbo_tests(LIBS lib...): one GoogleTest program per *_test.cpp in the current folder, each
# test case registered with CTest on its own so that ctest -j spreads them over the cores.
function(quimbo_tests)
  cmake_parse_arguments(Q "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  get_filename_component(folder "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  foreach(src IN LISTS tests)
    get_filename_component(stem "${src}" NAME_WE)
    set(exe "${folder}_${stem}")
    add_executable(${exe} "${src}")
    target_link_libraries(${exe} PRIVATE ${Q_LIBS} quimbo_test_support quimbo_test_scratch_home GTest::gtest GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${exe} TEST_PREFIX "${folder}." DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" ${QUIMBO_TEST_PROPERTIES})
  endforeach()
endfunction()

# quimbo_fxinspect_test(STEM [TIMEOUT SECONDS]): the GoogleTest program STEM.cpp of the current
# folder, which checks fxinspect through the program itself (its path is FXINSPECT_PATH). Each
# test case is its own CTest test, given TIMEOUT seconds when set.
function(quimbo_fxinspect_test stem)
  cmake_parse_arguments(Q "" "TIMEOUT" "" ${ARGN})
  get_filename_component(folder "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  set(exe "${folder}_${stem}")
  add_executable(${exe} "${stem}.cpp")
  target_link_libraries(${exe} PRIVATE quimbo_test_support quimbo_test_scratch_home nlohmann_json::nlohmann_json GTest::gtest GTest::gtest_main)
  target_compile_definitions(${exe} PRIVATE FXINSPECT_PATH="$<TARGET_FILE:fxinspect>")
  add_dependencies(${exe} fxinspect)
  set(props ${QUIMBO_TEST_PROPERTIES})
  if(Q_TIMEOUT)
    list(APPEND props TIMEOUT ${Q_TIMEOUT})
  endif()
  if(props AND NOT QUIMBO_TEST_PROPERTIES)
    list(PREPEND props PROPERTIES)
  endif()
  gtest_discover_tests(${exe} TEST_PREFIX "${folder}." DISCOVERY_TIMEOUT 60 ${props}
    WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()
