# The libFuzzer build (ZORN_FUZZ=ON, clang only, a build folder of its own such as build-fuzz).
#
# Build type Debug keeps the assertions of the libraries on; -O1 keeps the fuzzer fast.
# Every library is compiled with coverage feedback for the fuzzer and with AddressSanitizer and
# UndefinedBehaviorSanitizer; only the harnesses link the fuzzer's driver (-fsanitize=fuzzer).
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "ZORN_FUZZ needs clang (configure with CC=clang CXX=clang++)")
endif()
if(ZORN_SANITIZE)
  message(FATAL_ERROR "ZORN_FUZZ brings its own sanitizers; leave ZORN_SANITIZE off")
endif()

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer -g -O1)
add_link_options(-fsanitize=address,undefined)

# zorn_fuzzer(<name> SOURCES <files...> [DEPS <targets...>])
#   One libFuzzer harness, built as bin/fuzz_<name> and added to the target "fuzzers".
function(zorn_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(_target fuzz_${name})
  add_executable(${_target} ${ARG_SOURCES})
  target_include_directories(${_target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests
                             ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${_target} PRIVATE ${ARG_DEPS} Threads::Threads)
  target_link_options(${_target} PRIVATE -fsanitize=fuzzer)
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers ${_target})
endfunction()
