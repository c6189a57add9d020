# Run by ctest before the tests (through a test include file that vorblen_discover_tests writes):
# lists the GoogleTest cases of one executable and adds one ctest test per suite, which runs the
# suite's cases in one process. A sanitized process spends a third of a second or more starting
# (the sanitizers' shadow memory, the libraries' relocations, the registration of their globals,
# a Qt application) and as much on the leak check at its exit; per case, that was most of the tests'
# time. The suite's cases still run in their own fixtures, each test reports its own result in the
# output, and a failed case fails its suite.
#
# A suite whose name ctest's -R/-E would not select as a whole (the pattern names one of its cases)
# is added as one test per case, "<TARGET>.<suite>.<case>", so that `ctest -R Suite.Case` runs that
# case alone, as the cases of a suite in CASE_PROCESSES always are (state that lives as long as the
# process, such as the loaded native library).

# vorblen_list_suites(EXECUTABLE path WORKING_DIR dir FILTER gtest-filter LIST_FILE file
#   DISCOVERY_TIMEOUT seconds): writes the executable's suites and cases as a CMake file that sets
#   vorblen_suites and vorblen_cases_<suite>.
function(vorblen_list_suites)
  cmake_parse_arguments("" "" "EXECUTABLE;WORKING_DIR;FILTER;LIST_FILE;DISCOVERY_TIMEOUT" "" ${ARGN})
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
    # ctest stops with an error here, so that a program that cannot list its tests is not passed over.
    message(FATAL_ERROR "Listing the tests of ${_EXECUTABLE} failed (${result}):\n${output}\n${errors}")
  endif()

  # Suites are the lines that do not start with a space: "Suite." or "Prefix/Suite/0.  # TypeParam = ...".
  string(REPLACE ";" "\\;" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(script "set(vorblen_suites)\n")
  set(suite)
  foreach(line IN LISTS lines)
    if(line STREQUAL "" OR line MATCHES "gtest_main\\.cc|^Running main\\(\\)")
      continue()
    endif()
    if(NOT line MATCHES "^ ")
      string(REGEX REPLACE "\\.( *#.*)?$" "" suite "${line}")
      string(APPEND script "list(APPEND vorblen_suites [==[${suite}]==])\nset([==[vorblen_cases_${suite}]==])\n")
    elseif(suite)
      string(STRIP "${line}" case)
      string(REGEX REPLACE " +#.*" "" case "${case}")
      string(APPEND script "list(APPEND [==[vorblen_cases_${suite}]==] [==[${case}]==])\n")
    endif()
  endforeach()
  file(WRITE "${_LIST_FILE}" "${script}")
endfunction()

# The -R and -E patterns of the ctest that reads this (last of each, as ctest takes them), from its
# command line: ctest gives its test files no other view of them.
function(_vorblen_ctest_patterns include_out exclude_out)
  set(include)
  set(exclude)
  if(EXISTS /proc/self/cmdline)
    file(STRINGS /proc/self/cmdline args ENCODING UTF-8)
    set(next)
    foreach(arg IN LISTS args)
      if(next)
        set(${next} "${arg}")
        set(next)
      elseif(arg STREQUAL "-R" OR arg STREQUAL "--tests-regex")
        set(next include)
      elseif(arg STREQUAL "-E" OR arg STREQUAL "--exclude-regex")
        set(next exclude)
      endif()
    endforeach()
  endif()
  set(${include_out} "${include}" PARENT_SCOPE)
  set(${exclude_out} "${exclude}" PARENT_SCOPE)
endfunction()

# vorblen_add_suite_tests(EXECUTABLE path WORKING_DIR dir TARGET name TIMEOUT seconds-per-case
#   LABEL label SKIP_RETURN_CODE code ENVIRONMENT entries... [CASE_PROCESSES suite...]
#   [PER_CASE] [WHOLE_SUITES suite...]): the tests of the suites that vorblen_list_suites has set.
#   PER_CASE: every case a test of its own, but those of WHOLE_SUITES.
function(vorblen_add_suite_tests)
  cmake_parse_arguments("" "PER_CASE" "EXECUTABLE;WORKING_DIR;TARGET;TIMEOUT;LABEL;SKIP_RETURN_CODE"
    "ENVIRONMENT;CASE_PROCESSES;WHOLE_SUITES" ${ARGN})
  _vorblen_ctest_patterns(include exclude)
  set(properties LABELS ${_LABEL} SKIP_RETURN_CODE ${_SKIP_RETURN_CODE} WORKING_DIRECTORY "${_WORKING_DIR}")
  foreach(suite IN LISTS vorblen_suites)
    set(cases ${vorblen_cases_${suite}})
    list(LENGTH cases count)
    if(count EQUAL 0)
      continue()
    endif()
    set(name "${_TARGET}.${suite}")
    list(FIND _CASE_PROCESSES "${suite}" own_processes)
    set(whole TRUE)
    list(FIND _WHOLE_SUITES "${suite}" kept_whole)
    if(NOT own_processes EQUAL -1)
      set(whole FALSE)
    elseif(_PER_CASE AND kept_whole EQUAL -1)
      set(whole FALSE)
    elseif(NOT include STREQUAL "" AND NOT name MATCHES "${include}")
      set(whole FALSE)
    elseif(NOT exclude STREQUAL "")
      if(name MATCHES "${exclude}")
        set(whole FALSE)
      endif()
      foreach(case IN LISTS cases)
        if("${name}.${case}" MATCHES "${exclude}")
          set(whole FALSE)
        endif()
      endforeach()
    endif()

    if(whole)
      # A hang still ends: the case's own allowance, times the cases up to four of them.
      set(factor ${count})
      if(factor GREATER 4)
        set(factor 4)
      endif()
      math(EXPR timeout "${_TIMEOUT} * ${factor}")
      add_test("${name}" "${_EXECUTABLE}" "--gtest_filter=${suite}.*")
      # Larger suites first, so that no long one is left alone at the end of a parallel run.
      set_tests_properties("${name}" PROPERTIES TIMEOUT ${timeout} COST ${count} ${properties}
        ENVIRONMENT "${_ENVIRONMENT}")
      # GoogleTest runs no disabled case unless asked; a suite that is disabled whole shows as such.
      if(suite MATCHES "^DISABLED_")
        set_tests_properties("${name}" PROPERTIES DISABLED TRUE)
      endif()
      continue()
    endif()
    foreach(case IN LISTS cases)
      add_test("${name}.${case}" "${_EXECUTABLE}" "--gtest_filter=${suite}.${case}")
      set_tests_properties("${name}.${case}" PROPERTIES TIMEOUT ${_TIMEOUT} ${properties}
        ENVIRONMENT "${_ENVIRONMENT}")
      if(case MATCHES "^DISABLED_" OR suite MATCHES "^DISABLED_")
        set_tests_properties("${name}.${case}" PROPERTIES DISABLED TRUE)
      endif()
    endforeach()
  endforeach()
endfunction()
