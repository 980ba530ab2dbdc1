# Shared build rules: warnings, sanitizers, one static library per subsystem folder,
# one test binary per subsystem.

set(ZARN_WARNINGS -Wall -Wextra -Wno-unused-parameter)

if(ZARN_SANITIZE OR ZARN_TSAN)
  # Line tables are all a sanitizer report needs; full debug info made the test
  # build several times larger on disk.
  string(REPLACE "-g " "-g1 " CMAKE_C_FLAGS_RELWITHDEBINFO "${CMAKE_C_FLAGS_RELWITHDEBINFO} ")
  string(REPLACE "-g " "-g1 " CMAKE_CXX_FLAGS_RELWITHDEBINFO "${CMAKE_CXX_FLAGS_RELWITHDEBINFO} ")
endif()

if(ZARN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(ZARN_FUZZ)
    # Coverage for the fuzzers in every library; fuzz/ links the fuzzer itself.
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
elseif(ZARN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Sources of a folder: every .cpp except the Windows twins (*_win32.cpp) and
# plugin sources (*_plugin.cpp), which their folder builds as modules.
function(zarn_collect_sources out dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_win32\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "_plugin\\.cpp$")
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# zarn_library(<target> [DEPS targets...])
function(zarn_library target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  zarn_collect_sources(srcs ${CMAKE_CURRENT_SOURCE_DIR})
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${target} PRIVATE ${ZARN_WARNINGS})
  if(ARG_DEPS)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# zarn_test_binary(<label> LIBS targets...): every *_test.cpp of the folder in one
# GoogleTest binary, tests labelled with the subsystem.
find_package(GTest REQUIRED)
include(GoogleTest)
function(zarn_test_binary label)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(target zarn_${label}_tests)
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} zarn_testsupport GTest::gtest GTest::gtest_main
                        GTest::gmock)
  target_compile_options(${target} PRIVATE ${ZARN_WARNINGS})
  target_compile_definitions(${target} PRIVATE
    ZARN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZARN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(ZARN_TSAN)
    gtest_discover_tests(${target} PROPERTIES LABELS ${label}
                         ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp"
                         DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${target} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# zarn_plugin(<name> SOURCES files... [LIBS libs...]): a module libzarn_<name>.so in
# build/plugins, loaded at run time through platform/plugin_loader.h.
function(zarn_plugin name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  set(target zarn_${name})
  add_library(${target} MODULE ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/plugins
                        PREFIX "lib")
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${ZARN_WARNINGS})
  if(ARG_LIBS)
    target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  endif()
endfunction()
