# Most of a unit's compile time is code generation for the same Asio,
# coroutine and fmt templates, instantiated again in every unit that uses
# them (the linker keeps one copy); parsing the headers is the smaller part.
# A unity build compiles a target's sources in batches of about
# QEL_UNITY_BATCH files, each batch one unit: with 24, qel_core takes about
# two thirds of the CPU time that batches of 8 took. The batches take files
# round-robin over the sorted list, so neighbours (the files of one folder,
# one namespace, the likeliest to share a file-local name) land in different
# batches. QEL_UNITY_BUILD=OFF builds file by file.
option(QEL_UNITY_BUILD "Compile each target's sources in batches" ON)
set(QEL_UNITY_BATCH 24 CACHE STRING "Files per unity batch")
if(QEL_UNITY_BUILD)
  # Inside a batch every .cpp is an included file, and g++ takes a class with
  # a member of a file-local type there for one a header shares with others.
  add_compile_options(-Wno-subobject-linkage)
endif()

# qel_unity(<target> [BATCH <files>])
function(qel_unity target)
  cmake_parse_arguments(ARG "" "BATCH" "" ${ARGN})
  if(NOT QEL_UNITY_BUILD)
    return()
  endif()
  set(batch ${QEL_UNITY_BATCH})
  if(ARG_BATCH)
    set(batch ${ARG_BATCH})
  endif()
  get_target_property(all ${target} SOURCES)
  list(FILTER all INCLUDE REGEX "\\.cpp$")
  list(SORT all)
  list(LENGTH all count)
  if(count LESS 2)
    return()
  endif()
  math(EXPR groups "(${count} + ${batch} - 1) / ${batch}")
  set(i 0)
  foreach(source ${all})
    math(EXPR group "${i} % ${groups}")
    set_source_files_properties(${source} TARGET_DIRECTORY ${target}
                                PROPERTIES UNITY_GROUP "${target}_${group}")
    math(EXPR i "${i} + 1")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

# qel_test_code(<target> [BATCH <files>])
function(qel_test_code target)
  qel_unity(${target} ${ARGN})
  if(NOT QEL_SANITIZE)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
  endif()
endfunction()

# qel_library(NAME <target> [DEPS <libs>...])
# One static library per top-level directory: every .cpp below <dir>/src, with
# <dir>/src as the include root. New files join on the next configure.
function(qel_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(sources)
    add_library(${ARG_NAME} STATIC ${sources})
    qel_unity(${ARG_NAME})
    target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
  else()
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# qel_sharded_test(<executable> <label> [SUITES <suite>...])
# Under the sanitizers a process start costs far more than most tests, so an
# executable runs as a few GoogleTest shards (one ctest entry each) instead of
# one process per test. Each suite named in SUITES is its own ctest entry
# (<executable>.<suite>) so that `ctest -R <suite>` finds it; the shards skip
# those suites, so no test runs twice. A suite matches its plain tests
# (Suite.*) and its parameterised instantiations (Suite/*); a name ending in
# `*` (NatTest*) takes every suite so named, as one entry (<executable>.NatTest).
set(QEL_SANITIZER_SHARDS 4 CACHE STRING "GoogleTest shards per test executable in sanitizer builds")
function(qel_sharded_test exe label)
  cmake_parse_arguments(ARG "" "" "SUITES" ${ARGN})
  set(own "")
  foreach(suite ${ARG_SUITES})
    string(REGEX REPLACE "\\*$" "" name ${suite})
    add_test(NAME ${exe}.${name} COMMAND ${exe} --gtest_brief=1 "--gtest_filter=${suite}.*:${suite}/*")
    set_tests_properties(${exe}.${name} PROPERTIES LABELS ${label} TIMEOUT 900)
    list(APPEND own "${suite}.*" "${suite}/*")
  endforeach()
  set(filter "")
  if(own)
    list(JOIN own ":" joined)
    set(filter "--gtest_filter=-${joined}")
  endif()
  math(EXPR last "${QEL_SANITIZER_SHARDS} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${exe}.shard${i} COMMAND ${exe} --gtest_brief=1 ${filter})
    set_tests_properties(${exe}.shard${i} PROPERTIES LABELS ${label} TIMEOUT 900
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${QEL_SANITIZER_SHARDS};GTEST_SHARD_INDEX=${i}")
  endforeach()
endfunction()

# qel_tests(LIB <label> DIR <dir> DEPS <libs>... [SANITIZER_SUITES <suite>...])
# Every *_test.cpp below DIR is one GoogleTest executable per library, labelled
# with the library; *_netns_test.cpp files go to a second executable labelled
# "netns" instead (they need root and create network namespaces).
# SANITIZER_SUITES: suites of the unit executable that a sanitizer build runs
# as ctest entries of their own (see qel_sharded_test).
function(qel_tests)
  cmake_parse_arguments(ARG "" "LIB;DIR" "DEPS;SANITIZER_SUITES" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  file(GLOB_RECURSE netns CONFIGURE_DEPENDS ${ARG_DIR}/*_netns_test.cpp)
  set(unit ${all})
  if(netns)
    list(REMOVE_ITEM unit ${netns})
  endif()
  string(REPLACE "-" "_" exe ${ARG_LIB})
  if(unit)
    add_executable(test_${exe} ${unit})
    qel_test_code(test_${exe})
    target_link_libraries(test_${exe} PRIVATE ${ARG_DEPS} test_support GTest::gtest GTest::gmock GTest::gtest_main)
    if(QEL_SANITIZE)
      qel_sharded_test(test_${exe} ${ARG_LIB} SUITES ${ARG_SANITIZER_SUITES})
    else()
      gtest_discover_tests(test_${exe} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${ARG_LIB} TIMEOUT 300)
    endif()
  endif()
  # The sanitizer presets run no netns test: their executables, among the
  # heaviest units, are not built there.
  if(netns AND NOT QEL_SANITIZE)
    add_executable(test_${exe}_netns ${netns})
    # Small batches: these files each set up a lab under the same top-level
    # names (addresses, ports, node helpers).
    qel_test_code(test_${exe}_netns BATCH 8)
    target_link_libraries(test_${exe}_netns PRIVATE ${ARG_DEPS} test_support GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(test_${exe}_netns DISCOVERY_TIMEOUT 60 PROPERTIES LABELS netns TIMEOUT 300 RUN_SERIAL TRUE)
  endif()
endfunction()
