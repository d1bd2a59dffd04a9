# Joins the fragments of a translation table (every *.chs of FOLDER, in
# name order, each followed by a line break) into OUT, so that each part of
# the system keeps its own texts in a file of its own. Run by the rule of
# qorv_stage_data (stage_data.cmake) when a fragment changes.
#   cmake -DFOLDER=<data>/lang/<table> -DOUT=<stage>/lang/<table>_lang.chs -P join_fragments.cmake
file(GLOB parts ${FOLDER}/*.chs)
list(SORT parts)
set(text "")
foreach(p ${parts})
  file(READ ${p} part)
  string(APPEND text "${part}\n")
endforeach()
get_filename_component(dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
file(WRITE ${OUT} "${text}")
