# TamselWebServer: the program that wires the HTTP server core and the pages
# (included by webserver/CMakeLists.txt when present).
if(TARGET qorvwebpages AND TARGET qorvwebhttp)
  add_executable(TamselWebServer ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  target_link_libraries(TamselWebServer PRIVATE qorvwebpages qorvwebhttp qorvserverlist
    qorvfoundation)
  set_target_properties(TamselWebServer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QORV_STAGE_BIN})
  # The program loads these at run time from ../dlls.
  foreach(module qorvknl qorvnetclient qorvhttp qorvnetserver)
    if(TARGET ${module})
      add_dependencies(TamselWebServer ${module})
    endif()
  endforeach()
  add_dependencies(TamselWebServer qorv_stage_data)
endif()

# TamselSampleKb: the tool ./run.sh makes the sample knowledge base with.
if(TARGET qorvstorage)
  add_executable(TamselSampleKb ${CMAKE_CURRENT_SOURCE_DIR}/sample_kb.cpp)
  target_link_libraries(TamselSampleKb PRIVATE qorvstorage qorvserverlist qorvfoundation)
  set_target_properties(TamselSampleKb PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QORV_STAGE_BIN})
  foreach(module qorvknl qorvnetclient qorv_sqlite3_link)
    if(TARGET ${module})
      add_dependencies(TamselSampleKb ${module})
    endif()
  endforeach()
endif()

# Both programs from the install tree under floods of idle and hostile peers
# (site_flood_test.cpp). Each test is one attack whose attackers share the
# machine with the servers they attack; two attacks at once would each
# measure the other's load (a question through a web server starved by
# another test's 550 trickled bodies once waited past the pool's 10 s
# receive time), so they take turns.
if(TARGET TamselWebServer AND TARGET TamselSampleKb)
  qorv_tests(webserver_flood_tests LIBS qorvserverlist qorvfoundation RESOURCE_LOCK site_attack)
  if(TARGET webserver_flood_tests)
    add_dependencies(webserver_flood_tests TamselWebServer TamselDbServer TamselSampleKb
      qorvknl qorvnetclient qorvnetserver qorvhttp)
    target_compile_definitions(webserver_flood_tests PRIVATE QORV_STAGE_DIR="${QORV_STAGE}")
  endif()
  # The same attacks on the programs users run (QORV_OPTIMISED_STAGE's, an
  # optimised build's), each test again as "Optimised.<test>": a sanitizer
  # build's programs are several times slower, and a fault that shows only
  # at full speed (bursts that outpace the workers, a peer answered before
  # the flood it should meet) passed every test before. They take turns
  # with the others under the same lock.
  if(TARGET webserver_flood_tests AND QORV_OPTIMISED_STAGE)
    gtest_discover_tests(webserver_flood_tests TEST_PREFIX "Optimised." DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0"
      ENVIRONMENT_MODIFICATION "QORV_SITE_STAGE=set:${QORV_OPTIMISED_STAGE}"
      RESOURCE_LOCK site_attack LABELS optimised)
  endif()
endif()
