# The libFuzzer harnesses (ZORN_FUZZ=ON, clang only), built one of two ways:
#  - in the sanitizer test tree (ZORN_SANITIZE=ON, ZORN_TESTS=ON; CI's): the modules' libraries
#    and the harnesses carry the fuzzer's coverage feedback, the tests' own code does not, and the
#    tree serves the tests, the seed replay and clang-tidy with one compile of every source;
#  - in a folder of their own such as build-fuzz (ZORN_SANITIZE=OFF), for long runs: every
#    library at -O1, which keeps the fuzzer fast, with coverage feedback, AddressSanitizer and
#    UndefinedBehaviorSanitizer. Build type Debug keeps the assertions of the libraries on.
# Only the harnesses link the fuzzer's driver (-fsanitize=fuzzer).
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "ZORN_FUZZ needs clang (configure with CC=clang CXX=clang++)")
endif()

if(ZORN_SANITIZE)
  set(ZORN_COVERAGE_OPTIONS -fsanitize=fuzzer-no-link)
else()
  set(ZORN_COVERAGE_OPTIONS)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g -O1)
  add_link_options(-fsanitize=address,undefined)
endif()

# zorn_fuzzer(<name> SOURCES <files...> [DEPS <targets...>])
#   One libFuzzer harness, built as bin/fuzz_<name> and added to the target "fuzzers".
function(zorn_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(_target fuzz_${name})
  add_executable(${_target} ${ARG_SOURCES})
  target_include_directories(${_target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests
                             ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${_target} PRIVATE ${ARG_DEPS} Threads::Threads)
  target_compile_options(${_target} PRIVATE ${ZORN_COVERAGE_OPTIONS})
  target_link_options(${_target} PRIVATE -fsanitize=fuzzer)
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers ${_target})
endfunction()
