# zorn_library(<name> SOURCES <files...> [DEPS <targets...>])
#   A static library of one module; includes resolve from src/ and the generated code folder. The
#   modules of src/ carry the fuzzer's coverage feedback where the tree builds the harnesses
#   (cmake/Fuzz.cmake).
function(zorn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  if(ZORN_COVERAGE_OPTIONS AND CMAKE_CURRENT_SOURCE_DIR MATCHES "^${CMAKE_SOURCE_DIR}/src(/|$)")
    target_compile_options(${name} PRIVATE ${ZORN_COVERAGE_OPTIONS})
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# zorn_test(<name> SOURCES <files...> [DEPS <targets...>] [LABELS <labels...>])
#   A GoogleTest binary; each test case becomes one CTest test. Tests under tests/e2e/,
#   tests/image/ and tests/deploy/ (they run the built programs and outside tools against them)
#   carry the label "e2e"; `ctest -LE e2e` runs the unit tests only. Tests under tests/real/ carry
#   "e2e-real" (`ctest -L real` picks them, `-LE e2e` leaves them out: labels are matched as
#   regular expressions, and the discovered tests take one label only): they need the control
#   plane of the CTest fixture real_controlplane and take turns on it. Tests under tests/node/ carry
#   "e2e-node" (`ctest -L node`): they run Jobs of the shipped image on the one-node cluster of the
#   fixture node_cluster (which starts after the image's fixture zorn_image), one at a time. The
#   folder of either suite's cluster reaches its tests as ZORN_CLUSTER_DIR.
function(zorn_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  set(_extra)
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "/tests/real(/|$)")
    list(APPEND ARG_LABELS e2e-real)
    set(_extra FIXTURES_REQUIRED real_controlplane RESOURCE_LOCK real_controlplane
      ENVIRONMENT ZORN_CLUSTER_DIR=${CMAKE_BINARY_DIR}/real-controlplane)
  elseif(CMAKE_CURRENT_SOURCE_DIR MATCHES "/tests/node(/|$)")
    list(APPEND ARG_LABELS e2e-node)
    set(_extra FIXTURES_REQUIRED node_cluster RESOURCE_LOCK node_cluster
      ENVIRONMENT ZORN_CLUSTER_DIR=${CMAKE_BINARY_DIR}/node-cluster)
  elseif(CMAKE_CURRENT_SOURCE_DIR MATCHES "/tests/(e2e|image|deploy)(/|$)")
    list(APPEND ARG_LABELS e2e)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    ZORN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZORN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300 ${_extra})
endfunction()

# zorn_module(<name> DEPS <targets...>)
#   The library of one module folder: every .cc file in the folder (tests live under tests/).
#   DEPS are the module's direct dependencies: the modules and outside libraries whose headers its
#   files include (scripts/check_layers.py checks both directions).
function(zorn_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  zorn_library(${name} SOURCES ${_srcs} DEPS ${ARG_DEPS})
endfunction()
