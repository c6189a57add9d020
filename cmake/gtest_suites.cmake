# Run by ctest before the tests (through a test include file that vorblen_discover_suites writes):
# lists the GoogleTest cases of one executable and writes one ctest test per suite, which runs the
# suite's cases in one process. A sanitized process spends a third of a second or more starting
# (the sanitizers' shadow memory, the libraries' relocations, the registration of their globals,
# a Qt application) and as much on the leak check at its exit; per case, that was most of the tests'
# time. The suite's cases still run in their own fixtures, each test reports its own result in the
# output, and a failed case fails its suite.
#
# vorblen_write_suite_tests(EXECUTABLE path WORKING_DIR dir TARGET name FILTER gtest-filter
#   TIMEOUT seconds-per-case LABEL label SKIP_RETURN_CODE code ENVIRONMENT entries...
#   CTEST_FILE file DISCOVERY_TIMEOUT seconds [CASE_PROCESSES suite...]): each test is named
#   "<TARGET>.<suite>"; the cases of a suite in CASE_PROCESSES, which need a process of their own
#   (state that lives as long as the process, such as the loaded native library), are each a test
#   "<TARGET>.<suite>.<case>".

function(vorblen_write_suite_tests)
  cmake_parse_arguments(""
    "" "EXECUTABLE;WORKING_DIR;TARGET;FILTER;TIMEOUT;LABEL;SKIP_RETURN_CODE;CTEST_FILE;DISCOVERY_TIMEOUT"
    "ENVIRONMENT;CASE_PROCESSES" ${ARGN})
  if(NOT EXISTS "${_EXECUTABLE}")
    message(FATAL_ERROR "Test executable ${_EXECUTABLE} does not exist")
  endif()
  set(filter)
  if(_FILTER)
    set(filter "--gtest_filter=${_FILTER}")
  endif()
  execute_process(
    COMMAND "${_EXECUTABLE}" --gtest_list_tests ${filter}
    WORKING_DIRECTORY "${_WORKING_DIR}"
    TIMEOUT ${_DISCOVERY_TIMEOUT}
    OUTPUT_VARIABLE output
    ERROR_VARIABLE errors
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${_EXECUTABLE} failed (${result}):\n${output}\n${errors}")
  endif()

  # Suites are the lines that do not start with a space: "Suite." or "Prefix/Suite/0.  # TypeParam = ...".
  string(REPLACE ";" "\\;" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(suites)
  set(suite)
  foreach(line IN LISTS lines)
    if(line STREQUAL "" OR line MATCHES "gtest_main\\.cc|^Running main\\(\\)")
      continue()
    endif()
    if(NOT line MATCHES "^ ")
      string(REGEX REPLACE "\\.( *#.*)?$" "" suite "${line}")
      list(APPEND suites "${suite}")
      set(count_${suite} 0)
      set(cases_${suite})
    elseif(suite)
      math(EXPR count_${suite} "${count_${suite}} + 1")
      string(STRIP "${line}" case)
      string(REGEX REPLACE " +#.*" "" case "${case}")
      list(APPEND cases_${suite} "${case}")
    endif()
  endforeach()

  set(properties " LABELS ${_LABEL} SKIP_RETURN_CODE ${_SKIP_RETURN_CODE} ENVIRONMENT [==[${_ENVIRONMENT}]==]")

  set(script "")
  foreach(suite IN LISTS suites)
    set(cases ${count_${suite}})
    if(cases EQUAL 0)
      continue()
    endif()
    list(FIND _CASE_PROCESSES "${suite}" own_processes)
    if(NOT own_processes EQUAL -1)
      foreach(case IN LISTS cases_${suite})
        set(name "${_TARGET}.${suite}.${case}")
        string(APPEND script "add_test([==[${name}]==] [==[${_EXECUTABLE}]==] [==[--gtest_filter=${suite}.${case}]==])\n")
        string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${_WORKING_DIR}]==]"
          " TIMEOUT ${_TIMEOUT}${properties})\n")
        if(case MATCHES "^DISABLED_" OR suite MATCHES "^DISABLED_")
          string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES DISABLED TRUE)\n")
        endif()
      endforeach()
      continue()
    endif()
    # A hang still ends: the case's own allowance, times the cases up to four of them.
    set(factor ${cases})
    if(factor GREATER 4)
      set(factor 4)
    endif()
    math(EXPR timeout "${_TIMEOUT} * ${factor}")
    set(name "${_TARGET}.${suite}")
    string(APPEND script "add_test([==[${name}]==] [==[${_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n")
    # Larger suites first, so that no long one is left alone at the end of a parallel run.
    string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${_WORKING_DIR}]==]"
      " TIMEOUT ${timeout} COST ${cases}${properties})\n")
    # GoogleTest runs no disabled case unless asked; a suite that is disabled whole shows as such.
    if(suite MATCHES "^DISABLED_")
      string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES DISABLED TRUE)\n")
    endif()
  endforeach()
  file(WRITE "${_CTEST_FILE}" "${script}")
endfunction()
