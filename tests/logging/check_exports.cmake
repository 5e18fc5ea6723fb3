# Fails unless LIBRARY's dynamic symbol table defines exactly the expected names
# (demangled): those listed one a line in EXPECTED_FILE, or, without it, the logging
# library's four functions. Run by ctest:
#   cmake -DNM=... -DLIBRARY=... [-DEXPECTED_FILE=...] -P check_exports.cmake
execute_process(COMMAND ${NM} -D -C --defined-only ${LIBRARY} OUTPUT_VARIABLE table RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" rows "${table}")
set(names "")
foreach(row IN LISTS rows)
  # "<value> <type> <name>"; a demangled name may hold blanks.
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] (.*)$" "\\1" name "${row}")
  list(APPEND names "${name}")
endforeach()
list(SORT names)
if(EXPECTED_FILE)
  file(STRINGS ${EXPECTED_FILE} expected REGEX "^[^#]")
else()
  set(expected QAVLog_close QAVLog_configure QAVLog_isEnabled QAVLog_write)
endif()
list(SORT expected)
if(NOT names STREQUAL expected)
  set(extra ${names})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${names})
  list(JOIN extra "\n  " extraText)
  list(JOIN missing "\n  " missingText)
  message(FATAL_ERROR "exports of ${LIBRARY} differ from the pin.\nexported but not expected:\n  ${extraText}\n"
                      "expected but not exported:\n  ${missingText}")
endif()
