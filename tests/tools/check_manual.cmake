# SPDX-License-Identifier: MIT
cmake_minimum_required(VERSION 3.25)
# Checks a tool's manual page against the tool:
#   cmake [-DTOOL=<program>] -DPAGE=<page> [-DMANDOC=<mandoc>] [-DMAN=<man>]
#         [-DRUN=<emulator>]
#         -P check_manual.cmake
# Every option --help lists is in the page's list of options and the other
# way round, with the same value lists (numbers, or words with a default),
# and a default the page gives is in --help too; mandoc finds nothing to warn of, and
# man renders it without a warning.
# Without TOOL (a page of a file format), the page is only linted.
if(TOOL)
  execute_process(COMMAND ${RUN} ${TOOL} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TOOL} --help exited with ${rc}")
  endif()
  string(REGEX MATCHALL "--[a-z][a-z-]*" from_help "${help}")
  list(REMOVE_DUPLICATES from_help)
  list(SORT from_help)

  file(READ "${PAGE}" page)
  string(REGEX MATCHALL "\n\\.It Fl -[a-z][a-z-]*" items "${page}")
  list(TRANSFORM items REPLACE "^\n\\.It Fl -" "--")
  list(REMOVE_DUPLICATES items)
  list(SORT items)
  if(NOT from_help STREQUAL items)
    message(FATAL_ERROR "${TOOL} --help lists [${from_help}], ${PAGE} [${items}]")
  endif()

  # Each option's value list (its range, the values it takes, its default):
  # the numbers of the lists in its entry in --help come in the same order
  # in its item of the page. Brackets and semicolons would split CMake's lists.
  foreach(text_var help page)
    string(REGEX REPLACE "[][;]" "_" ${text_var} "${${text_var}}")
  endforeach()
  string(REPLACE "\n.It " ";" chunks "${page}")
  string(REPLACE "\n" ";" help_lines "${help}\n")
  set(name "")
  set(entries "")
  foreach(line IN LISTS help_lines)
    if(line MATCHES "^       " AND name)
      string(APPEND entry " ${line}")
      continue()
    endif()
    if(name)
      list(APPEND entries "${name}=${entry}")
    endif()
    set(name "")
    if(line MATCHES "^  (--[a-z][a-z-]*)")
      set(name ${CMAKE_MATCH_1})
      set(entry "${line}")
    endif()
  endforeach()
  foreach(e IN LISTS entries)
    string(REGEX MATCH "^[^=]*" option "${e}")
    # The numbers after the option and its value's name.
    string(REGEX REPLACE "^[^=]*=  --[a-z-]+( [^ ]+)? " "" entry "${e}")
    string(REGEX REPLACE "  +" " " entry "${entry}")
    # The value lists as the option table writes them: "0 to 600000",
    # "(default 200)", "1200, 2400, 9600 (the default) or 19200".
    string(REGEX MATCHALL
      "[0-9]+ to [0-9]+|\\(default [0-9]+\\)|[0-9]+( \\(the default\\))?(, [0-9]+( \\(the default\\))?)*,? or [0-9]+"
      lists "${entry}")
    string(REGEX MATCHALL "[0-9]+" wanted "${lists}")
    string(SUBSTRING ${option} 1 -1 flag)
    set(item "")
    foreach(chunk IN LISTS chunks)
      if(chunk MATCHES "^Fl ${flag}([ \n]|$)")
        string(FIND "${chunk}" "\n.El" end)
        string(SUBSTRING "${chunk}" 0 ${end} item)
        break()
      endif()
    endforeach()
    string(REGEX MATCHALL "[0-9]+" found "${item}")
    # A range is said in the same words: "1 or 2" is not "1 to 2".
    string(REGEX MATCHALL "[0-9]+ (to|or) [0-9]+" ranges "${entry}")
    string(REPLACE "\n" " " item_text "${item}")
    foreach(range IN LISTS ranges)
      string(FIND "${item_text}" "${range}" at)
      if(at EQUAL -1)
        message(FATAL_ERROR "${option}: --help says '${range}', ${PAGE} does not")
      endif()
    endforeach()
    # A list of words with a default ("start (the default), delta or
    # wall"): the page's item names the same words in the same order.
    string(REGEX MATCHALL
      "[a-z]+( \\(the default\\))?(, [a-z]+( \\(the default\\))?)*,? or [a-z]+" lists "${entry}")
    set(words "")
    foreach(list IN LISTS lists)
      if(list MATCHES "the default")
        set(words "${list}")
      endif()
    endforeach()
    if(words)
      string(REPLACE "(the default)" "" words "${words}")
      string(REGEX MATCHALL "[a-z]+" words "${words}")
      list(REMOVE_ITEM words or)
      # In the item's words, not its head, which names them all anyway.
      string(FIND "${item}" "\n" at)
      string(SUBSTRING "${item}" ${at} -1 rest)
      string(REPLACE "\n" " " rest "${rest}")
      foreach(w IN LISTS words)
        string(REGEX MATCH "(^|[^a-z-])${w}([^a-z-]|$)" found_word "${rest}")
        if(NOT found_word)
          message(FATAL_ERROR "${option}: --help gives the words (${words}), "
            "${PAGE} does not: ${w} is not in it, or not in that order")
        endif()
        string(FIND "${rest}" "${found_word}" at)
        string(LENGTH "${found_word}" length)
        math(EXPR at "${at} + ${length}")
        string(SUBSTRING "${rest}" ${at} -1 rest)
      endforeach()
    endif()
    # A default the page gives is one --help gives too: a help line that
    # lost its default would otherwise pass, its numbers all in the page.
    if(item MATCHES "[0-9]+,? by default|the default" AND NOT entry MATCHES "default")
      message(FATAL_ERROR "${option}: ${PAGE} gives a default, --help none:\n${e}")
    endif()
    set(rest ${found})
    foreach(n IN LISTS wanted)
      list(FIND rest ${n} at)
      if(at EQUAL -1)
        message(FATAL_ERROR "${option}: --help gives the values (${wanted}), "
          "${PAGE} (${found}): ${n} is not in it, or not in that order")
      endif()
      list(LENGTH rest left)
      math(EXPR at "${at} + 1")
      if(at LESS left)
        list(SUBLIST rest ${at} -1 rest)
      else()
        set(rest "")
      endif()
    endforeach()
  endforeach()
endif()

if(MANDOC)
  execute_process(COMMAND ${MANDOC} -T lint -W warning "${PAGE}"
    OUTPUT_VARIABLE said ERROR_VARIABLE said RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "mandoc on ${PAGE}:\n${said}")
  endif()
endif()
if(MAN)
  execute_process(COMMAND ${MAN} --warnings -l "${PAGE}" OUTPUT_QUIET
    ERROR_VARIABLE said RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT said STREQUAL "")
    message(FATAL_ERROR "man on ${PAGE} (${rc}):\n${said}")
  endif()
endif()
message(STATUS "${PAGE}: ${items}")
