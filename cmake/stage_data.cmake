# The rules that lay the shipped data files of data/ into the install tree.
#
# qorv_stage_data(<target> <data folder> <stage folder>) makes <target>
# (built by default) with one rule per staged file, each with the file it
# is made from as its dependency, so that a build copies only what changed
# since the last one and a build with nothing changed copies nothing:
#   lang/qorv/*.chs, lang/tamsel/*.chs   joined in name order into
#                                        lang/qorv_lang.chs, lang/tamsel_lang.chs
#   lang/lang.ini                        lang/lang.ini
#   server/                              server/bin/
#   WWW/, TamselWWW/, words/             the same folders
# README.md and .keep files stay behind. The folders are read again at every
# build (CMake's CONFIGURE_DEPENDS): a file added to data/ gets its rule,
# and a file removed from data/ is removed from the stage too (the files a
# configuration staged are listed in <binary folder>/qorv_stage_data/staged.txt,
# and only those are ever removed, so files that the programs or run.sh
# write into the stage stay).

set(QORV_STAGE_DATA_JOIN ${CMAKE_CURRENT_LIST_DIR}/join_fragments.cmake)

# Writes the text to the file unless the file holds it already, so that a
# rule depending on the file runs only when the text changes.
function(qorv_write_if_changed path text)
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${path} "${text}")
endfunction()

function(qorv_stage_data target data stage)
  set(lists ${CMAKE_CURRENT_BINARY_DIR}/qorv_stage_data)
  file(MAKE_DIRECTORY ${lists})
  set(outputs)
  set(staged)

  # Translation tables: one rule per table, run again when a fragment
  # changes, is added or is removed (the list of its fragments is a file of
  # its own, rewritten only when the list changes).
  foreach(table qorv tamsel)
    set(folder ${data}/lang/${table})
    if(NOT IS_DIRECTORY ${folder})
      continue()
    endif()
    file(GLOB parts CONFIGURE_DEPENDS ${folder}/*.chs)
    list(SORT parts)
    qorv_write_if_changed(${lists}/${table}_lang.parts "${parts}")
    set(out ${stage}/lang/${table}_lang.chs)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} -DOUT=${out} -P ${QORV_STAGE_DATA_JOIN}
      DEPENDS ${parts} ${lists}/${table}_lang.parts ${QORV_STAGE_DATA_JOIN}
      COMMENT "Staging lang/${table}_lang.chs"
      VERBATIM)
    list(APPEND outputs ${out})
    list(APPEND staged lang/${table}_lang.chs)
  endforeach()

  # Plain copies: each file of the folder to its place in the stage.
  set(copies lang/lang.ini=lang/lang.ini server=server/bin WWW=WWW TamselWWW=TamselWWW
      words=words)
  foreach(copy ${copies})
    string(REPLACE "=" ";" pair ${copy})
    list(GET pair 0 from)
    list(GET pair 1 to)
    if(IS_DIRECTORY ${data}/${from})
      file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${data}/${from} ${data}/${from}/*)
      list(SORT files)
    elseif(EXISTS ${data}/${from})
      # One file: its own name, relative to its folder.
      get_filename_component(name ${from} NAME)
      get_filename_component(from ${from} DIRECTORY)
      get_filename_component(to ${to} DIRECTORY)
      set(files ${name})
    else()
      continue()
    endif()
    foreach(f ${files})
      if(f MATCHES "(^|/)(README\\.md|\\.keep)$")
        continue()
      endif()
      set(out ${stage}/${to}/${f})
      # A plain copy (not copy_if_different): the copy is newer than its
      # source, so the rule stays done until the source changes again.
      add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E copy ${data}/${from}/${f} ${out}
        DEPENDS ${data}/${from}/${f}
        COMMENT "Staging ${to}/${f}"
        VERBATIM)
      list(APPEND outputs ${out})
      list(APPEND staged ${to}/${f})
    endforeach()
  endforeach()

  # What the last configuration staged and this one no longer does was
  # removed from data/: it goes from the stage too.
  set(manifest ${lists}/staged.txt)
  if(EXISTS ${manifest})
    file(STRINGS ${manifest} before)
    foreach(f ${before})
      if(NOT f IN_LIST staged AND NOT f MATCHES "(^|/)\\.\\.(/|$)")
        file(REMOVE ${stage}/${f})
      endif()
    endforeach()
  endif()
  list(JOIN staged "\n" text)
  qorv_write_if_changed(${manifest} "${text}\n")

  add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()
