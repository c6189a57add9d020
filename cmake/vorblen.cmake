# Helpers shared by every folder's CMakeLists.txt.

set(VORBLEN_WARNINGS -Wall -Wextra)
if(VORBLEN_WERROR)
  list(APPEND VORBLEN_WARNINGS -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 takes asio's coroutine frame allocator for a mismatched new/delete pair once it inlines
  # the frame (-O2 and up).
  list(APPEND VORBLEN_WARNINGS -Wno-mismatched-new-delete)
  # Once it optimises it also guesses uninitialised members inside std::variant and std::optional
  # moves of recursive types (the bencode values among them).
  list(APPEND VORBLEN_WARNINGS $<$<NOT:$<CONFIG:Debug>>:-Wno-maybe-uninitialized>)
endif()

# The heaviest headers, parsed once per family: the native library's own code, and every native
# test (which adds GoogleTest and nlohmann::json).
set(VORBLEN_NATIVE_PCH
  <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/detached.hpp> <asio/io_context.hpp>
  <asio/ip/tcp.hpp> <asio/ip/udp.hpp> <asio/post.hpp> <asio/redirect_error.hpp> <asio/steady_timer.hpp>
  <asio/this_coro.hpp> <asio/use_awaitable.hpp> <asio/use_future.hpp>
  <algorithm> <array> <chrono> <cstdint> <functional> <future> <map> <memory> <mutex> <optional> <span>
  <string> <string_view> <system_error> <unordered_map> <utility> <variant> <vector>)
set(VORBLEN_TEST_PCH ${VORBLEN_NATIVE_PCH} <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp>
  ${PROJECT_SOURCE_DIR}/tests/support/json_instances.h)

# Our own code builds warning-free; third-party headers come in as system includes.
function(vorblen_target_defaults target)
  target_compile_options(${target} PRIVATE ${VORBLEN_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/native)
endfunction()

# Files compiled a few at a time in one unit: most of a compile is the same headers and the same
# template code (Qt, Asio, QCoro, nlohmann::json) made again for every file. So a file-local
# function may not share its name with one that another file of its unit calls (scripts/check-unity
# lists such clashes).
option(VORBLEN_UNITY "Compile the libraries' files in batches" ON)
option(VORBLEN_UNITY_TESTS "Compile test files in batches" ON)
set(VORBLEN_UNITY_BATCH 8 CACHE STRING "Files per compiled unit")
function(vorblen_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VORBLEN_UNITY_BATCH})
  # GCC takes a file included into a unit for a header and then warns on every coroutine frame
  # that holds a type of the file's anonymous namespace.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
function(vorblen_library_unity target)
  if(VORBLEN_UNITY)
    vorblen_unity(${target})
  endif()
endfunction()

# Test code only drives the code under test: under the sanitizers it builds at -O0, about a quarter
# faster to compile, while the libraries it tests keep -O1.
function(vorblen_test_code target)
  if(VORBLEN_SANITIZE AND NOT VORBLEN_FUZZ)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  if(VORBLEN_UNITY_TESTS)
    vorblen_unity(${target})
  endif()
endfunction()

# vorblen_test_program(target): an executable that only tests start, linked at a fixed address. A
# position-independent one spends a third of its start (a sanitized one: a tenth of a second)
# relocating a million pointers, and tests start thousands of them. Shipped programs stay PIE.
function(vorblen_test_program target)
  if(VORBLEN_HAVE_NO_PIE)
    target_link_options(${target} PRIVATE -no-pie)
  endif()
endfunction()

# Test code: the repository root on the include path ("tests/support/..."), the tests' shared
# precompiled header (made by vorblen_test_pch in tests/support).
function(vorblen_test_defaults target)
  vorblen_target_defaults(${target})
  vorblen_test_code(${target})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  # One code model for the header's maker (a library) and its users (executables): a precompiled
  # header made with -fPIC is refused by units built with -fPIE. Test code never goes into a
  # shared library, so the compiler's default serves both.
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  # Asio's settings, for the tests that do not link the library too: the header is made with them.
  target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:vorblen_net,INTERFACE_COMPILE_DEFINITIONS>)
  if(NOT target MATCHES "^vorblen_test_(support|pch)$")
    target_precompile_headers(${target} REUSE_FROM vorblen_test_pch)
  endif()
endfunction()

# vorblen_add_test_library(name SOURCES ... LIBS ...): helpers of one folder's tests (scripted
# peers, fakes), compiled once for every test executable that links them.
function(vorblen_add_test_library name)
  cmake_parse_arguments(L "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  vorblen_test_defaults(${name})
  target_link_libraries(${name} PUBLIC ${L_LIBS} vorblen_test_support)
  if(NOT name STREQUAL "vorblen_net_test_support")
    target_link_libraries(${name} PUBLIC vorblen_net_test_support)
  endif()
endfunction()

# The exit code of a test run in which every test was skipped (both test mains').
set(VORBLEN_SKIPPED_EXIT_CODE 77)

# Each GoogleTest suite is one ctest test "<executable>.<suite>" that runs the suite's cases in one
# process (cmake/gtest_suites.cmake says why), listed when ctest starts; a suite that ctest's -R or
# -E names only a part of becomes a test "<executable>.<suite>.<case>" per case. VORBLEN_TESTS_PER_CASE
# makes every case a test of its own, in a process of its own, as when cases are to be isolated.
option(VORBLEN_TESTS_PER_CASE "One ctest test per GoogleTest case instead of per suite" OFF)

# vorblen_discover_tests(target LABEL l TIMEOUT seconds-per-case [FILTER gtest-filter]
#                        [ENVIRONMENT entries...] [CASE_PROCESSES suite...] [WHOLE_SUITES suite...])
# CASE_PROCESSES: suites whose cases each need a process of their own (they load the native library,
# which a process initialises once, or leave other state behind that lives as long as it).
# WHOLE_SUITES: suites that stay one test also with VORBLEN_TESTS_PER_CASE.
function(vorblen_discover_tests target)
  cmake_parse_arguments(D "" "LABEL;TIMEOUT;FILTER" "ENVIRONMENT;CASE_PROCESSES;WHOLE_SUITES" ${ARGN})
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  set(script "${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake")
  set(lists)
  foreach(keyword ENVIRONMENT CASE_PROCESSES WHOLE_SUITES)
    if(D_${keyword})
      list(JOIN D_${keyword} "]==] [==[" entries)
      string(APPEND lists " ${keyword} [==[${entries}]==]")
    endif()
  endforeach()
  if(VORBLEN_TESTS_PER_CASE)
    string(APPEND lists " PER_CASE")
  endif()
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(executable [==[$<TARGET_FILE:${target}>]==])
set(list_file [==[${list_file}]==])
if(EXISTS \"\${executable}\")
  include([==[${script}]==])
  if(NOT EXISTS \"\${list_file}\" OR NOT \"\${list_file}\" IS_NEWER_THAN \"\${executable}\"
     OR NOT \"\${list_file}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\"
     OR NOT \"\${list_file}\" IS_NEWER_THAN [==[${script}]==])
    vorblen_list_suites(EXECUTABLE \"\${executable}\" WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==]
      FILTER [==[${D_FILTER}]==] LIST_FILE \"\${list_file}\" DISCOVERY_TIMEOUT 120)
  endif()
  include(\"\${list_file}\")
  vorblen_add_suite_tests(EXECUTABLE \"\${executable}\" WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==]
    TARGET [==[${target}]==] TIMEOUT ${D_TIMEOUT} LABEL ${D_LABEL}
    SKIP_RETURN_CODE ${VORBLEN_SKIPPED_EXIT_CODE}${lists})
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# vorblen_add_test(name LABEL unit|e2e|bench SOURCES ... LIBS ... TIMEOUT seconds
#                  [CASE_PROCESSES suite...])
# One executable per folder and label, its tests registered by vorblen_discover_tests. A suite
# named ChildProcess holds halves that a test runs in a child process of its own: they are not
# registered. Benchmarks are built only without the sanitizers, where their figures mean something.
function(vorblen_add_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS;CASE_PROCESSES" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_LABEL STREQUAL "bench" AND (VORBLEN_SANITIZE OR VORBLEN_FUZZ))
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  vorblen_test_program(${name})
  vorblen_test_defaults(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vorblen_net_test_support GTest::gmock vorblen_gtest_main)
  vorblen_discover_tests(${name} LABEL ${T_LABEL} TIMEOUT ${T_TIMEOUT} FILTER "-ChildProcess.*"
    CASE_PROCESSES ${T_CASE_PROCESSES} ENVIRONMENT "VORBLEN_PEERS_DIR=${PROJECT_SOURCE_DIR}/tests/peers" "VORBLEN_NODE=${NODE_EXECUTABLE}")
endfunction()

# Tests that load the built libvorblen_ffi.so as the application does.
function(vorblen_ffi_library_test target)
  add_dependencies(${target} vorblen_ffi)
  target_compile_definitions(${target} PRIVATE
    VORBLEN_FFI_LIBRARY="$<TARGET_FILE:vorblen_ffi>"
    VORBLEN_FFI_HEADER="${PROJECT_SOURCE_DIR}/native/include/vorblen_ffi.h")
endfunction()

# vorblen_add_fuzzer(name SOURCES ... LIBS ...): libFuzzer harness, only in fuzz builds.
function(vorblen_add_fuzzer name)
  if(NOT VORBLEN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  vorblen_target_defaults(${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
endfunction()

# The application's code sees the repository root (includes read "app/core/errors.h") and, of
# native/, only the C header of the library it loads.
function(vorblen_app_defaults target)
  target_compile_options(${target} PRIVATE ${VORBLEN_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/native/include)
  set_target_properties(${target} PROPERTIES AUTOMOC ON AUTORCC ON)
endfunction()

# Precompiled headers of the application: the Qt, QCoro and standard headers that nearly every
# source reads, and nothing else. Kept lean on purpose: a GCC PCH is large (about 150 MB for
# these) and each compile pays for mapping it in; adding Widgets, nlohmann/json or gmock doubled
# its size and made a build slower than none. Code generation, not parsing, is most of a
# sanitized compile, so even the lean set measured slower than none here: off unless asked for.
option(VORBLEN_APP_PCH "Precompiled headers for the application and its tests" OFF)
set(VORBLEN_APP_PCH_HEADERS
  <functional> <memory> <optional> <string> <utility> <vector>
  <QObject> <QString> <QCoroTask>)
# The application's tests add GoogleTest and the printers of Qt values (so every test has them).
set(VORBLEN_QT_TEST_PCH_HEADERS ${VORBLEN_APP_PCH_HEADERS}
  <gtest/gtest.h> ${PROJECT_SOURCE_DIR}/tests/support/qt_print.h)

# vorblen_app_precompile(target): the application library's own PCH (its flags are its own).
function(vorblen_app_precompile target)
  if(VORBLEN_APP_PCH)
    target_precompile_headers(${target} PRIVATE ${VORBLEN_APP_PCH_HEADERS})
  endif()
endfunction()

# The application's tests share one PCH, built by the Qt test support library. GCC takes a PCH
# only with the same macros and code-generation flags; a test whose LIBS bring their own
# definitions passes OWN_PCH and builds a PCH of its own.
set(VORBLEN_QT_TEST_PCH_HOLDER vorblen_qt_test_support)
function(vorblen_qt_test_pch_holder target)
  if(VORBLEN_APP_PCH)
    target_precompile_headers(${target} PRIVATE ${VORBLEN_QT_TEST_PCH_HEADERS})
  endif()
endfunction()

# vorblen_add_qt_test(name LABEL unit|e2e|bench SOURCES ... LIBS ... ENVIRONMENT ...
#                     [WHOLE_SUITES suite...] [CASE_PROCESSES suite...] [OWN_PCH] [FFI])
# A test of the application: a Qt application object on the offscreen platform, the harness
# marker set; its tests registered by vorblen_discover_tests. WHOLE_SUITES: suites that share an
# expensive fixture, such as a started engine, through SetUpTestSuite, and stay one test also with
# VORBLEN_TESTS_PER_CASE. FFI: the test loads the built libvorblen_ffi.so, whose path it reads from
# VORBLEN_FFI_LIBRARY.

function(vorblen_add_qt_test name)
  cmake_parse_arguments(T "OWN_PCH;FFI" "LABEL;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT;WHOLE_SUITES;CASE_PROCESSES" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  vorblen_test_program(${name})
  # Sanitized benchmark figures mean little and cost a twentieth of the build: built when asked for.
  if(T_LABEL STREQUAL "bench" AND VORBLEN_SANITIZE)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  vorblen_app_defaults(${name})
  vorblen_test_code(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vorblen_app_test_fixtures vorblen_app vorblen_qt_test_support
    GTest::gmock GTest::gtest)
  if(T_FFI)
    add_dependencies(${name} vorblen_ffi)
    target_compile_definitions(${name} PRIVATE VORBLEN_FFI_LIBRARY="$<TARGET_FILE:vorblen_ffi>")
  endif()
  if(NOT VORBLEN_APP_PCH)
  elseif(T_OWN_PCH)
    target_precompile_headers(${name} PRIVATE ${VORBLEN_QT_TEST_PCH_HEADERS})
  else()
    target_precompile_headers(${name} REUSE_FROM ${VORBLEN_QT_TEST_PCH_HOLDER})
  endif()
  # gtest_discover_tests (CMake 3.25) keeps only the first entry of an ENVIRONMENT list, so the
  # entries go to a file beside the executable, which the test main reads at start (a variable
  # already set in the environment wins).
  set(environment
    "QT_QPA_PLATFORM=offscreen" "VORBLEN_TEST_HARNESS=1"
    "VORBLEN_PEERS_DIR=${PROJECT_SOURCE_DIR}/tests/peers" "VORBLEN_NODE=${NODE_EXECUTABLE}"
    ${VORBLEN_ENGINE_TEST_ENVIRONMENT} ${T_ENVIRONMENT})
  string(REPLACE ";" "\n" environment_lines "${environment}")
  file(GENERATE OUTPUT $<TARGET_FILE:${name}>.env CONTENT "${environment_lines}\n")
  vorblen_discover_tests(${name} LABEL ${T_LABEL} TIMEOUT ${T_TIMEOUT} CASE_PROCESSES ${T_CASE_PROCESSES}
    WHOLE_SUITES ${T_WHOLE_SUITES} ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()
