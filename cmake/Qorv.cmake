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

# A fresh build spends most of its time compiling the same headers and the
# same template code again for every file. Two standard means cut that:
# - unity builds, on by default (QORV_UNITY): the sources of every library
#   and program are compiled in batches of QORV_UNITY_BATCH files, each
#   batch one translation unit. Files of one target therefore share their
#   file-scope names, also those in anonymous namespaces: such names must
#   differ between the files of a folder (the compiler says where not);
# - every test program reuses one precompiled header of GoogleTest and the
#   common standard headers (qorv_test_pch below). CMAKE_DISABLE_PRECOMPILE_HEADERS
#   turns it off, e.g. to check that each test file names its own headers.
option(QORV_UNITY "Compile the sources of each target in unity batches" ON)
set(QORV_UNITY_BATCH 8 CACHE STRING "Source files per unity batch (0: one batch per target)")
if(QORV_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${QORV_UNITY_BATCH})
  # g++ takes the files that a batch includes for headers and warns of every
  # class of theirs with a base or member from an anonymous namespace (each
  # TEST_F of a fixture there, for one): a warning about headers shared by
  # several translation units, which a batch's files are not.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-subobject-linkage)
  endif()
endif()
# The test programs' own files carry line tables and inlined frames (-g1:
# what the sanitizers' reports and a backtrace need) instead of full debug
# information where the build makes it: a third less compile time. The
# libraries under test keep the build's full -g.
option(QORV_TESTS_FULL_DEBUG_INFO "Full debug information in the test programs' own files" OFF)
set(QORV_TESTS_DEBUG_OPTIONS)
string(TOUPPER "${CMAKE_BUILD_TYPE}" QORV_BUILD_TYPE_UPPER)
if(NOT QORV_TESTS_FULL_DEBUG_INFO AND
   " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${QORV_BUILD_TYPE_UPPER}} " MATCHES " -g ")
  set(QORV_TESTS_DEBUG_OPTIONS -g1)
endif()
if(QORV_TESTS)
  # Compiled as a program's objects are (-fPIE), and with their debug level,
  # so that the test programs can use its precompiled header: g++ refuses
  # one made with -fPIC or with other debug information.
  add_library(qorv_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_pch.cpp)
  set_target_properties(qorv_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(qorv_test_pch PRIVATE -fPIE ${QORV_TESTS_DEBUG_OPTIONS})
  target_link_libraries(qorv_test_pch PRIVATE GTest::gtest)
  target_precompile_headers(qorv_test_pch PRIVATE
    <gtest/gtest.h>
    <algorithm> <atomic> <chrono> <climits> <cstdlib> <cstring> <filesystem> <fstream>
    <functional> <map> <memory> <mutex> <set> <string> <thread> <vector>)
endif()

# qorv_tests(<name> LIBS <libs...> [RESOURCE_LOCK <lock>]): one GoogleTest
# program from every *_test.cpp of the current folder, each test registered
# with CTest; tests that hold the same lock never run at the same time.
function(qorv_tests name)
  if(NOT QORV_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "RESOURCE_LOCK" "LIBS;SOURCES" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT tests AND NOT T_SOURCES)
    return()
  endif()
  add_executable(${name} ${tests} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main pthread)
  target_precompile_headers(${name} REUSE_FROM qorv_test_pch)
  target_compile_options(${name} PRIVATE ${QORV_TESTS_DEBUG_OPTIONS})
  target_compile_definitions(${name} PRIVATE QORV_BINARY_DIR="${CMAKE_BINARY_DIR}"
    QORV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # Each property holds one value: the discovery splits a list given here
  # into separate arguments.
  set(lock)
  if(T_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0"
    ENVIRONMENT_MODIFICATION "UBSAN_OPTIONS=set:print_stacktrace=1"
    ${lock})
endfunction()

# qorv_module(<name> SOURCES ... LIBS ... [VERSION_SCRIPT <file>]): a
# run-time loaded library (dlopen by name). Only the functions marked
# QORV_EXPORT are visible, in every build type: the code is compiled with
# hidden visibility, the static libraries it links are kept out of the
# exports, and the linker's version script (cmake/module_exports.map unless
# another is given) makes every C++ name local, also those of the standard
# library that hidden visibility does not reach.
function(qorv_module name)
  cmake_parse_arguments(M "" "OUTPUT_DIR;VERSION_SCRIPT" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${M_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so"
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(NOT M_OUTPUT_DIR)
    set(M_OUTPUT_DIR ${QORV_STAGE_DLLS})
  endif()
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${M_OUTPUT_DIR})
  target_link_libraries(${name} PRIVATE ${M_LIBS})
  if(NOT M_VERSION_SCRIPT)
    set(M_VERSION_SCRIPT ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/module_exports.map)
  endif()
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL -Wl,-Bsymbolic
    -Wl,--version-script=${M_VERSION_SCRIPT})
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${M_VERSION_SCRIPT})
  # Every symbol resolves when the library is linked, except under clang's
  # sanitizers (and fuzzer coverage): their run-time lives in the program
  # that loads the library, not in a shared library of its own as with g++.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT (QORV_SANITIZE OR QORV_SANITIZE_THREAD OR QORV_FUZZ))
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
