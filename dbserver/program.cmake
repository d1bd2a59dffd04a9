# The program TamselDbServer in the install tree's server/bin.
add_executable(TamselDbServer ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(TamselDbServer PRIVATE qorvcommands qorvdbdialogs qorvengine qorvstorage qorvserverlist qorvfoundation)
set_target_properties(TamselDbServer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QORV_STAGE_BIN})
add_dependencies(TamselDbServer qorvknl qorvnetclient qorvnetserver qorvhttp qorv_sqlite3_link
                 qorv_word_lists qorv_stage_data)
