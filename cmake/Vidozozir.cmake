# Helpers shared by every folder's CMakeLists.txt.
include_guard(GLOBAL)

# The shipped libraries are the programs' own: installed into a folder of the
# product, where only the programs' run paths find them (never the system's
# library search), per architecture where the system keeps its libraries so:
# lib/x86_64-linux-gnu/vidozozir on Debian, else lib/vidozozir. The build
# tree keeps them in lib/.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(VZ_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}/vidozozir")
else()
  set(VZ_INSTALL_LIBDIR "${CMAKE_INSTALL_LIBDIR}/vidozozir")
endif()

# A shipped shared library (libOlbrith.so, libPellix.so, ...): finds its
# sibling libraries through $ORIGIN.
function(vz_shared_library name)
  add_library(${name} SHARED ${ARGN})
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${name} LIBRARY DESTINATION ${VZ_INSTALL_LIBDIR})
endfunction()

# A shipped program: installed into bin/, finds the libraries in ../lib in the
# build tree and in ../lib/<triplet>/vidozozir once installed (the run path is rewritten
# on installation).
function(vz_program name)
  add_executable(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES
    BUILD_WITH_INSTALL_RPATH OFF
    BUILD_RPATH "$ORIGIN/../lib"
    INSTALL_RPATH "$ORIGIN/../${VZ_INSTALL_LIBDIR}")
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# A GoogleTest executable registered with CTest, one CTest entry per test.
# Windows open under the offscreen platform; every test makes its own key
# directory, temporary directory and server port (see tests/support).
# OWN_MAIN: the test brings its own main() (for instance one that makes a
# QApplication first). PROPERTIES: more CTest properties of every test
# (FIXTURES_REQUIRED, RESOURCE_LOCK, ...).
function(vz_test name)
  cmake_parse_arguments(T "OWN_MAIN" "TIMEOUT" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vz_test_support GTest::gtest GTest::gmock)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  # The test environment goes through `cmake -E env`: gtest_discover_tests
  # splits a multi-variable ENVIRONMENT property into separate arguments.
  set_target_properties(${name} PROPERTIES
    INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}"
    CROSSCOMPILING_EMULATOR "${CMAKE_COMMAND};-E;env;QT_QPA_PLATFORM=offscreen;VZ_BUILD_DIR=${PROJECT_BINARY_DIR};VZ_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  include(GoogleTest)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES})
endfunction()

# A test that starts programs under Xvfb and drives their windows through
# the accessibility tree (tests/atspi/README.md):
#   vz_atspi_test(NAME name SCRIPT file.py [DEPENDS target...] [ENV VAR=value...] [TIMEOUT s])
# The script runs under Debian's /usr/bin/python3 (python3-pyatspi); it finds
# vzatspi on its path, the trees in VZ_BUILD_DIR, VZ_SOURCE_DIR and VZ_BIN_DIR,
# and each DEPENDS target's file in VZ_TARGET_<target>.
function(vz_atspi_test)
  cmake_parse_arguments(A "" "NAME;SCRIPT;TIMEOUT" "DEPENDS;ENV" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(env VZ_BUILD_DIR=${PROJECT_BINARY_DIR} VZ_SOURCE_DIR=${PROJECT_SOURCE_DIR}
      VZ_BIN_DIR=${CMAKE_RUNTIME_OUTPUT_DIRECTORY} PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/atspi
      VZ_ATSPI_TIMEOUT=${A_TIMEOUT})
  foreach(target IN LISTS A_DEPENDS)
    list(APPEND env "VZ_TARGET_${target}=$<TARGET_FILE:${target}>")
  endforeach()
  add_test(NAME ${A_NAME} COMMAND /usr/bin/python3 -B ${A_SCRIPT} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${A_NAME} PROPERTIES ENVIRONMENT "${env};${A_ENV}" LABELS atspi TIMEOUT ${A_TIMEOUT})
endfunction()

# A benchmark program (Google Benchmark or a small driver), run by bench/run.
function(vz_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS})
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endfunction()

# --- libFuzzer targets (fuzz/, built only with VZ_FUZZ and clang) -----------

set(VZ_FUZZ_SECONDS 15 CACHE STRING "Seconds each fuzz target runs under ctest (./dev fuzz raises it)")

# A static library built again from another one's sources (plus extra
# sources), with the coverage instrumentation the fuzzer needs.
function(vz_fuzz_copy copy original)
  get_target_property(sources ${original} SOURCES)
  get_target_property(dir ${original} SOURCE_DIR)
  list(TRANSFORM sources PREPEND ${dir}/)
  add_library(${copy} STATIC ${sources} ${ARGN})
  target_include_directories(${copy} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${copy} PRIVATE -fsanitize=fuzzer-no-link)
endfunction()

# A fuzz target and its CTest run of VZ_FUZZ_SECONDS over a corpus in the
# build tree (new inputs) and the seed directory SEEDS (only read).
#   vz_fuzz_target(name SOURCE file.cpp LIBS ... SEEDS dir [SEEDS_FIXTURE fixture])
function(vz_fuzz_target name)
  cmake_parse_arguments(F "" "SOURCE;SEEDS;SEEDS_FIXTURE" "LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCE})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus/${name})
  add_test(NAME ${name}
    COMMAND sh -c "mkdir -p '${corpus}' && exec '$<TARGET_FILE:${name}>' -max_total_time=${VZ_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 '${corpus}' '${F_SEEDS}'"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  math(EXPR timeout "${VZ_FUZZ_SECONDS} + 120")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} LABELS fuzz)
  if(F_SEEDS_FIXTURE)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED ${F_SEEDS_FIXTURE})
  endif()
endfunction()

# --- registration with p11-kit ------------------------------------------------

# Installs share/p11-kit/modules/<name>.module, which registers the module
# target with p11-kit, so that programs of the desktop (GnuTLS, browsers,
# p11-kit's proxy) see its tokens. The file names the installed module by its
# absolute path, written at install time: the prefix of `cmake --install
# --prefix` and of the package is known only then.
function(vz_p11kit_registration target name)
  set(stage ${CMAKE_CURRENT_BINARY_DIR}/p11-kit/${name}.module)
  install(CODE "
    set(VZ_P11KIT_STAGE \"${stage}\")
    set(VZ_P11KIT_MODULE_FILE \"$<TARGET_FILE_NAME:${target}>\")
    set(VZ_P11KIT_LIBDIR \"${VZ_INSTALL_LIBDIR}\")
    set(VZ_P11KIT_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/p11kit_registration.cmake\")")
endfunction()
