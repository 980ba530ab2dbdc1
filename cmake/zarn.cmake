# Shared build rules: warnings, sanitizers, one static library per subsystem folder,
# one test binary per subsystem.

set(ZARN_WARNINGS -Wall -Wextra -Wno-unused-parameter)

if(ZARN_SANITIZE OR ZARN_TSAN)
  # Line tables are all a sanitizer report needs; full debug info made the test
  # build several times larger on disk.
  string(REPLACE "-g " "-g1 " CMAKE_C_FLAGS_RELWITHDEBINFO "${CMAKE_C_FLAGS_RELWITHDEBINFO} ")
  string(REPLACE "-g " "-g1 " CMAKE_CXX_FLAGS_RELWITHDEBINFO "${CMAKE_CXX_FLAGS_RELWITHDEBINFO} ")
  # Every test program links all libraries statically; compressed line tables
  # keep a test build tree a third smaller, and the sanitizers read them as they are.
  if(NOT WIN32)
    add_link_options(-Wl,--compress-debug-sections=zlib)
  endif()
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

if(WIN32)
  # Wide-character Win32 entry points at the Windows 8 API level (PowerCreateRequest).
  add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0602)
  set(ZARN_OTHER_SYSTEM posix)
  # Debian's header-only libraries, seen through a folder of their own: the
  # cross compiler must not search the host's /usr/include.
  set(ZARN_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${ZARN_HOST_HEADERS})
  foreach(dir nlohmann fmt)
    if(NOT EXISTS ${ZARN_HOST_HEADERS}/${dir})
      file(CREATE_LINK /usr/include/${dir} ${ZARN_HOST_HEADERS}/${dir} SYMBOLIC)
    endif()
  endforeach()
  # find_package(nlohmann_json) finds a package file that points there.
  set(cfg ${ZARN_HOST_HEADERS}/cmake)
  file(WRITE ${cfg}/nlohmann_jsonConfig.cmake [[
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
  target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${CMAKE_CURRENT_LIST_DIR}/..)
endif()
]])
  file(WRITE ${cfg}/nlohmann_jsonConfigVersion.cmake
       "set(PACKAGE_VERSION 3)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
  set(nlohmann_json_DIR ${cfg} CACHE PATH "" FORCE)
else()
  set(ZARN_OTHER_SYSTEM win32)
endif()

# Picks one file per system: <name>_win32<suffix> on Windows, <name>_posix<suffix>
# elsewhere. With TWINS, a Windows twin <name>_win32.cpp also stands in for a
# plain <name>.cpp (tests keep their shared files beside the system ones).
function(zarn_pick_system out suffix)
  cmake_parse_arguments(ARG "TWINS" "" "" ${ARGN})
  set(srcs ${ARG_UNPARSED_ARGUMENTS})
  list(FILTER srcs EXCLUDE REGEX "_${ZARN_OTHER_SYSTEM}${suffix}$")
  if(WIN32 AND ARG_TWINS)
    foreach(src IN LISTS srcs)
      if(src MATCHES "^(.*)_win32\\.cpp$")
        list(REMOVE_ITEM srcs "${CMAKE_MATCH_1}.cpp")
      endif()
    endforeach()
  endif()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# Sources of a folder: every .cpp picked for this system, except plugin sources
# (*_plugin.cpp), which their folder builds as modules, and the further files
# named (POSIX-only facilities left out of the Windows build).
function(zarn_collect_sources out dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_plugin\\.cpp$")
  zarn_pick_system(srcs "\\.cpp" TWINS ${srcs})
  foreach(name IN LISTS ARGN)
    list(REMOVE_ITEM srcs ${dir}/${name})
  endforeach()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# zarn_library(<target> [DEPS targets...] [POSIX_ONLY files...])
function(zarn_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;POSIX_ONLY" ${ARGN})
  if(WIN32)
    zarn_collect_sources(srcs ${CMAKE_CURRENT_SOURCE_DIR} ${ARG_POSIX_ONLY})
  else()
    zarn_collect_sources(srcs ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${target} PRIVATE ${ZARN_WARNINGS})
  if(ARG_DEPS)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# zarn_test_binary(<label> LIBS targets... [POSIX_ONLY files...]): every *_test.cpp of
# the folder picked for this system in one GoogleTest binary, tests labelled with the
# subsystem.
if(CMAKE_CROSSCOMPILING)
  # No GoogleTest libraries for the target: built from Debian's sources.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)
function(zarn_test_binary label)
  cmake_parse_arguments(ARG "" "" "LIBS;POSIX_ONLY" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  zarn_pick_system(srcs "_test\\.cpp" ${srcs})
  if(WIN32)
    foreach(name IN LISTS ARG_POSIX_ONLY)
      list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${name})
    endforeach()
  endif()
  set(target zarn_${label}_tests)
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} zarn_testsupport GTest::gtest GTest::gtest_main
                        GTest::gmock)
  target_compile_options(${target} PRIVATE ${ZARN_WARNINGS})
  target_compile_definitions(${target} PRIVATE
    ZARN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZARN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(CMAKE_CROSSCOMPILING)
    # Run as a whole by scripts/windows-test, under Wine.
  elseif(ZARN_TSAN)
    gtest_discover_tests(${target} PROPERTIES LABELS ${label}
                         ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp"
                         DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${target} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# zarn_soname(<var> <library file>...): the soname of the first file, for code that
# opens a system library on first use (core/lazy_import.h) instead of at start.
function(zarn_soname out)
  list(GET ARGN 0 file)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${file} OUTPUT_VARIABLE dump RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0 OR NOT dump MATCHES "SONAME +([^\n ]+)")
    message(FATAL_ERROR "No soname found in ${file}")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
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
