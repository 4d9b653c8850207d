# The layering check on a small tree that breaks the folder order in each way it looks for
# (tests/fixtures/emu_layering): a folder including one after it, a shared header at the top
# including a folder, a file at the top that is no shared header, a folder on no floor. It must
# report each of them and nothing that keeps the order (effect/world.cpp, engine/engine.cpp's
# includes of its own folder and of image/), so that a pattern that matches nothing cannot let
# every tree pass. Run as `cmake -DCHECK=layering.cmake -DTREE=... -P layering_catches.cmake`.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${CMAKE_COMMAND} -DEMU_DIR=${TREE} -P ${CHECK}
                RESULT_VARIABLE status ERROR_VARIABLE out OUTPUT_VARIABLE out_too)
string(APPEND out "${out_too}")
if(status EQUAL 0)
  message(FATAL_ERROR "the check passed a tree that breaks the order:\n${out}")
endif()
# The reported lines, one per offence: "  FILE: WHAT" below the check's heading.
string(REPLACE "\n" ";" lines "${out}")
set(reported "")
foreach(line IN LISTS lines)
  if(line MATCHES "^ +([a-z_]+[a-z_./]*: .+)$")
    list(APPEND reported "${CMAKE_MATCH_1}")
  endif()
endforeach()
set(expected
    [[config.hpp: #include "emu/image/elf.hpp"]]
    [[loose.hpp: on no floor (only the shared headers sit at the top)]]
    [[stray/: a folder on no floor]]
    [[image/elf.hpp: #include "emu/engine/engine.hpp"]]
    [[engine/engine.cpp: #include "emu/effect/world.hpp"]])
list(SORT reported)
list(SORT expected)
if(NOT reported STREQUAL expected)
  list(JOIN expected "\n  " want)
  message(FATAL_ERROR "the check should report exactly:\n  ${want}\nits output:\n${out}")
endif()
