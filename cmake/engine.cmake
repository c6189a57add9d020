# Finds the inference engine and the tiny test models that scripts/engine builds once per machine,
# in the same cache folder it computes (package version and digests of its inputs). Nothing is
# built here: without a finished build the paths stay empty and the tests that need the engine
# skip, or fail when VORBLEN_REQUIRE_ENGINE=1 (scripts/test sets it).
#
# Sets VORBLEN_LLAMA_SERVER, VORBLEN_TINY_MODEL, VORBLEN_TINY_EMBEDDING_MODEL and
# VORBLEN_LLAMA_SOURCE (the engine's source: models/ggml-vocab-*.gguf and gguf-py/), and
# VORBLEN_ENGINE_TEST_ENVIRONMENT, the same as CTest environment entries.

set(_llama ${PROJECT_SOURCE_DIR}/scripts/llama)
file(STRINGS ${_llama}/package _version REGEX "^version=")
string(REPLACE "version=" "" _version "${_version}")
# The engine's options as scripts/engine reads them: build-options, then those of the flavour.
set(VORBLEN_ENGINE_FLAVOUR "$ENV{VORBLEN_ENGINE_FLAVOUR}" CACHE STRING
  "Options of scripts/llama/build-options.<flavour> added to the engine's (scripts/test: test)")
file(READ ${_llama}/build-options _options)
if(VORBLEN_ENGINE_FLAVOUR)
  file(READ ${_llama}/build-options.${VORBLEN_ENGINE_FLAVOUR} _flavour_options)
  string(APPEND _options "${_flavour_options}")
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${_llama}/build-options.${VORBLEN_ENGINE_FLAVOUR})
endif()
string(SHA256 _options_digest "${_options}")
file(SHA256 ${_llama}/make_tiny_model.py _models_digest)
string(SUBSTRING ${_options_digest} 0 12 _options_digest)
string(SUBSTRING ${_models_digest} 0 12 _models_digest)
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_cache $ENV{XDG_CACHE_HOME}/vorblen)
else()
  set(_cache $ENV{HOME}/.cache/vorblen)
endif()
set(_root ${_cache}/llama-${_version}-${_options_digest})
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${_llama}/package ${_llama}/build-options ${_llama}/make_tiny_model.py)
set(_models ${_root}/models-${_models_digest})

set(VORBLEN_LLAMA_SERVER "")
set(VORBLEN_TINY_MODEL "")
set(VORBLEN_TINY_EMBEDDING_MODEL "")
set(VORBLEN_LLAMA_SOURCE "")
if(EXISTS ${_root}/stamp)
  set(VORBLEN_LLAMA_SERVER ${_root}/build/bin/llama-server)
  set(VORBLEN_LLAMA_SOURCE ${_root}/src)
  # A rebuilt engine or new models change the paths: configure again when the stamps move.
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_root}/stamp)
  if(EXISTS ${_models}/stamp)
    set(VORBLEN_TINY_MODEL ${_models}/tiny.gguf)
    set(VORBLEN_TINY_EMBEDDING_MODEL ${_models}/tiny-embedding.gguf)
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_models}/stamp)
  endif()
  message(STATUS "Inference engine: ${VORBLEN_LLAMA_SERVER}")
else()
  message(STATUS "Inference engine: not built (scripts/engine builds it)")
endif()

# Where the tiny chat model is, for scripts/run to tell a new user (empty before it is built).
file(WRITE ${PROJECT_BINARY_DIR}/tiny-model.txt "${VORBLEN_TINY_MODEL}\n")

set(VORBLEN_ENGINE_TEST_ENVIRONMENT
  "VORBLEN_LLAMA_SERVER=${VORBLEN_LLAMA_SERVER}"
  "VORBLEN_TINY_MODEL=${VORBLEN_TINY_MODEL}"
  "VORBLEN_TINY_EMBEDDING_MODEL=${VORBLEN_TINY_EMBEDDING_MODEL}"
  "VORBLEN_LLAMA_SOURCE=${VORBLEN_LLAMA_SOURCE}")

# The shipped layout: the engine in "runtime" beside the program.
if(VORBLEN_LLAMA_SERVER)
  set(_runtime ${VORBLEN_BIN_DIR}/runtime/llama-server)
  add_custom_command(OUTPUT ${_runtime}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VORBLEN_BIN_DIR}/runtime
    COMMAND ${CMAKE_COMMAND} -E copy ${VORBLEN_LLAMA_SERVER} ${_runtime}
    DEPENDS ${VORBLEN_LLAMA_SERVER}
    COMMENT "Copying llama-server into runtime/")
  add_custom_target(vorblen_engine_runtime ALL DEPENDS ${_runtime})
else()
  add_custom_target(vorblen_engine_runtime)
endif()
