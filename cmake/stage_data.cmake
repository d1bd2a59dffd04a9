# Lays the shipped data files of data/ into the install tree. Run by the
# build on every build (cmake -P), so files added to data/ are picked up
# without configuring again; a file is rewritten only when its bytes change.
#   -DSRC=<source>/data -DSTAGE=<build>/stage

function(stage_copy_tree from to)
  if(NOT EXISTS ${from})
    return()
  endif()
  file(GLOB_RECURSE files RELATIVE ${from} ${from}/*)
  foreach(f ${files})
    if(f MATCHES "(^|/)(README\\.md|\\.keep)$")
      continue()
    endif()
    get_filename_component(dir ${to}/${f} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(COPY_FILE ${from}/${f} ${to}/${f} ONLY_IF_DIFFERENT)
  endforeach()
endfunction()

# A translation table is made of every fragment of its folder, in name
# order, so that each part of the system keeps its own texts in a file of
# its own.
function(stage_join_fragments folder out)
  file(GLOB parts ${folder}/*.chs)
  list(SORT parts)
  set(text "")
  foreach(p ${parts})
    file(READ ${p} part)
    string(APPEND text "${part}\n")
  endforeach()
  set(old "")
  if(EXISTS ${out})
    file(READ ${out} old)
  endif()
  if(NOT EXISTS ${out} OR NOT old STREQUAL text)
    get_filename_component(dir ${out} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(WRITE ${out} "${text}")
  endif()
endfunction()

stage_join_fragments(${SRC}/lang/qorv ${STAGE}/lang/qorv_lang.chs)
stage_join_fragments(${SRC}/lang/tamsel ${STAGE}/lang/tamsel_lang.chs)
# The Language menu's list, read by the manager from "../../lang/lang.ini".
file(MAKE_DIRECTORY ${STAGE}/lang)
file(COPY_FILE ${SRC}/lang/lang.ini ${STAGE}/lang/lang.ini ONLY_IF_DIFFERENT)
stage_copy_tree(${SRC}/server ${STAGE}/server/bin)
stage_copy_tree(${SRC}/WWW ${STAGE}/WWW)
stage_copy_tree(${SRC}/TamselWWW ${STAGE}/TamselWWW)
stage_copy_tree(${SRC}/words ${STAGE}/words)
