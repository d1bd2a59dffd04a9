# Helpers shared by every folder of the tree.

option(QORV_WERROR "Make compiler warnings errors in the folders that ask for it (./test.sh)" OFF)

# qorv_warnings_as_errors(): with QORV_WERROR, a warning in a target of the
# calling folder (and of its subfolders added after the call) fails the
# build. Folders call it once their code builds without warnings.
function(qorv_warnings_as_errors)
  if(QORV_WERROR)
    add_compile_options(-Werror)
  endif()
endfunction()

# qorv_sources(<out-var>): the .cpp files of the current folder that are
# neither tests (*_test.cpp) nor small test programs (*_testprog.cpp).
function(qorv_sources out)
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER all EXCLUDE REGEX "_test\\.cpp$|_testprog\\.cpp$|_bench\\.cpp$")
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# qorv_tests(<name> LIBS <libs...>): one GoogleTest program from every
# *_test.cpp of the current folder, each test registered with CTest.
function(qorv_tests name)
  if(NOT QORV_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "LIBS;SOURCES" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT tests AND NOT T_SOURCES)
    return()
  endif()
  add_executable(${name} ${tests} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main pthread)
  target_compile_definitions(${name} PRIVATE QORV_BINARY_DIR="${CMAKE_BINARY_DIR}"
    QORV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()

# qorv_module(<name> SOURCES ... LIBS ...): a run-time loaded library
# (dlopen by name). Only the functions marked QORV_EXPORT are visible; the
# foundation units it links stay private to it.
function(qorv_module name)
  cmake_parse_arguments(M "" "OUTPUT_DIR" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${M_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so"
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(NOT M_OUTPUT_DIR)
    set(M_OUTPUT_DIR ${QORV_STAGE_DLLS})
  endif()
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${M_OUTPUT_DIR})
  target_link_libraries(${name} PRIVATE ${M_LIBS})
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL -Wl,-Bsymbolic)
  # Every symbol resolves when the library is linked, except under clang's
  # sanitizers (and fuzzer coverage): their run-time lives in the program
  # that loads the library, not in a shared library of its own as with g++.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT (QORV_SANITIZE OR QORV_SANITIZE_THREAD OR QORV_FUZZ))
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
