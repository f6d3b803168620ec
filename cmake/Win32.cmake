# The 32-bit Windows build (cmake/mingw-w64-i686.cmake), included by
# CMakeLists.txt in place of the Linux build.  `make windows` runs it.
#
# Dependencies are compiled from source into static libraries here: tpl,
# Lua 5.4 and libsodium from Debian's source packages and ENet 1.3.17
# (checked tarball or Debian's source package), fetched by
# scripts/fetch-win32-sources into VORLAN_WIN32_SOURCES.  The plug-in
# vorlan.dll links the C and C++ runtimes statically: it needs no DLL beyond
# the system's own (KERNEL32, WS2_32, WINMM for ENet's clock, msvcrt, and
# ADVAPI32 for libsodium's random numbers: RtlGenRandom, SystemFunction036).

set(VORLAN_WIN32_SOURCES "${CMAKE_BINARY_DIR}/third_party" CACHE PATH
    "folder written by scripts/fetch-win32-sources")
if(NOT EXISTS ${VORLAN_WIN32_SOURCES}/sources.cmake)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-win32-sources ${VORLAN_WIN32_SOURCES}
                  RESULT_VARIABLE fetched)
  if(NOT fetched EQUAL 0)
    message(FATAL_ERROR "the Windows build's sources could not be had (scripts/fetch-win32-sources)")
  endif()
endif()
include(${VORLAN_WIN32_SOURCES}/sources.cmake)

# Windows XP's API level is not enough for the functions used; Windows 7.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
set(VORLAN_STATIC_RUNTIME -static -static-libgcc -static-libstdc++ $<$<CONFIG:Release>:-s>)

# ---- dependencies (not ours: their warnings are not errors) -----------------
set(ENET_W32_SOURCES callbacks.c compress.c host.c list.c packet.c peer.c protocol.c win32.c)
list(TRANSFORM ENET_W32_SOURCES PREPEND ${VORLAN_WIN32_ENET}/)
add_library(enet_w32 STATIC ${ENET_W32_SOURCES})
target_include_directories(enet_w32 SYSTEM PUBLIC ${VORLAN_WIN32_ENET}/include)
target_compile_options(enet_w32 PRIVATE -w -Wno-error)
target_link_libraries(enet_w32 PUBLIC ws2_32 winmm)
add_library(PkgConfig::ENET ALIAS enet_w32)

add_library(tpl_w32 STATIC ${VORLAN_WIN32_TPL}/src/tpl.c ${VORLAN_WIN32_TPL}/src/win/mmap.c)
target_include_directories(tpl_w32 SYSTEM PUBLIC ${VORLAN_WIN32_TPL}/src ${VORLAN_WIN32_TPL}/src/win)
target_compile_options(tpl_w32 PRIVATE -w -Wno-error)
# static, so neither dllexport nor dllimport
target_compile_definitions(tpl_w32 PUBLIC TPL_NOLIB)
add_library(PkgConfig::TPL ALIAS tpl_w32)

file(GLOB LUA_W32_SOURCES ${VORLAN_WIN32_LUA}/src/*.c)
list(REMOVE_ITEM LUA_W32_SOURCES ${VORLAN_WIN32_LUA}/src/lua.c ${VORLAN_WIN32_LUA}/src/luac.c)
add_library(lua_w32 STATIC ${LUA_W32_SOURCES})
target_include_directories(lua_w32 SYSTEM PUBLIC ${VORLAN_WIN32_LUA}/src)
target_compile_options(lua_w32 PRIVATE -w -Wno-error)
add_library(PkgConfig::LUA ALIAS lua_w32)
set(LUA_FOUND TRUE)

# libsodium with its own build system, as Debian builds it (autoreconf, then
# configure), cross-compiled once into ${CMAKE_BINARY_DIR}/sodium: its stamps
# keep a later `make windows` from building it again.  configure picks the
# SIMD code per file and the CPU is asked at run time, as on Linux.
include(ExternalProject)
set(VORLAN_WIN32_SODIUM_PREFIX ${CMAKE_BINARY_DIR}/sodium)
ExternalProject_Add(sodium_build
  SOURCE_DIR ${VORLAN_WIN32_SODIUM}
  BINARY_DIR ${CMAKE_BINARY_DIR}/sodium-build
  INSTALL_DIR ${VORLAN_WIN32_SODIUM_PREFIX}
  STAMP_DIR ${CMAKE_BINARY_DIR}/sodium-stamp
  TMP_DIR ${CMAKE_BINARY_DIR}/sodium-stamp/tmp
  DOWNLOAD_COMMAND ""
  CONFIGURE_COMMAND sh -c "cd '${VORLAN_WIN32_SODIUM}' && ( test -x configure || autoreconf -fi >/dev/null 2>&1 )"
  COMMAND ${VORLAN_WIN32_SODIUM}/configure --host=${VORLAN_MINGW_PREFIX} --prefix=<INSTALL_DIR>
          --disable-shared --enable-static --with-pic --disable-dependency-tracking
          CC=${CMAKE_C_COMPILER} AR=${CMAKE_AR} RANLIB=${CMAKE_RANLIB}
          # in the command, so that another Debian version is configured anew
          VORLAN_SODIUM_DEBIAN=${VORLAN_WIN32_SODIUM_VERSION}
  BUILD_BYPRODUCTS ${VORLAN_WIN32_SODIUM_PREFIX}/lib/libsodium.a
  LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)
file(MAKE_DIRECTORY ${VORLAN_WIN32_SODIUM_PREFIX}/include)
add_library(sodium_w32 STATIC IMPORTED GLOBAL)
set_target_properties(sodium_w32 PROPERTIES
  IMPORTED_LOCATION ${VORLAN_WIN32_SODIUM_PREFIX}/lib/libsodium.a
  INTERFACE_INCLUDE_DIRECTORIES ${VORLAN_WIN32_SODIUM_PREFIX}/include
  # a static library: its functions are neither imported nor exported
  INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC
  INTERFACE_LINK_LIBRARIES advapi32)
add_dependencies(sodium_w32 sodium_build)
add_library(PkgConfig::SODIUM ALIAS sodium_w32)

find_package(Threads REQUIRED)

# ---- the plug-in: vorlan.dll --------------------------------------------------
# The POSIX pieces of the platform layer give way to their Windows ones.
file(GLOB_RECURSE VORLAN_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
list(FILTER VORLAN_SOURCES EXCLUDE REGEX "/src/platform/.*Posix\\.cpp$")
list(REMOVE_ITEM VORLAN_SOURCES ${VORLAN_PLATFORM_POSIX_ONLY})
add_library(vorlan SHARED ${VORLAN_SOURCES})
set_target_properties(vorlan PROPERTIES PREFIX "" OUTPUT_NAME vorlan)
target_include_directories(vorlan PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(vorlan PRIVATE VORLAN_BUILDING_DLL)
# Only the dllexport'ed entry and exports leave the library, under their
# plain names; no import library is needed (hosts load it by name).
target_link_options(vorlan PRIVATE ${VORLAN_STATIC_RUNTIME})
target_link_libraries(vorlan PRIVATE enet_w32 tpl_w32 sodium_w32 ws2_32 winmm)

# ---- engine stand-in, headless host ------------------------------------------
file(GLOB VENGINE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/host/engine/*.cpp)
add_library(vengine STATIC ${VENGINE_SOURCES})
target_include_directories(vengine PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/host/engine)
target_link_libraries(vengine PUBLIC Threads::Threads)

file(GLOB VHOST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/host/*.cpp)
add_executable(vorlan-host ${VHOST_SOURCES})
target_link_libraries(vorlan-host PRIVATE vengine lua_w32 ws2_32)
target_link_options(vorlan-host PRIVATE ${VORLAN_STATIC_RUNTIME})
target_compile_definitions(vorlan-host PRIVATE VORLAN_PLUGIN_NAME="vorlan.dll")
add_dependencies(vorlan-host vorlan)

set(VORLAN_VERSION 0.7.6)

# ---- tests under Wine ---------------------------------------------------------
# googletest from Debian's source (/usr/src/googletest), the harness, and
# every test program that applies on Windows; ctest runs each program whole
# under Wine (CMAKE_CROSSCOMPILING_EMULATOR).  Left out, and why:
set(VORLAN_WIN32_TESTS_LEFT_OUT
  host_test          # drives vorlan-host through fork and pipes: the mixed games run vorlan-host.exe
  netsim_test        # the network conditioner is a Linux tool (a Linux netsim serves Windows nodes)
  install_test       # the Linux install tree, pkg-config and the CMake package
  smoothing_test     # steps the plug-in's clock by interposing clock_gettime (ELF only)
  fresh_test         # the same clock_gettime interposing, and a UDP proxy on POSIX sockets
  rejoin_test        # clock_gettime, gettimeofday and enet_time_set interposing, and a UDP tap on POSIX sockets
  silent_walk_test   # interposes ENet's service and flush (ELF only; ENet is inside vorlan.dll there)
  guard_test         # its raw peers are POSIX UDP sockets and its memory figure glibc's mallinfo2
  ini_test           # kills writers with fork and signals; ini_windows_test checks the Windows side
  httprequest_test   # its HTTP servers are forked children, its limits setrlimit
  Rc4_test           # setrlimit and signals for the write failures
  answers_test       # its UDP proxy is written on POSIX sockets
  links_test         # its UDP proxy is written on POSIX sockets
)
# Cases left out of programs that run, and why (gtest filters):
#  - the time-out case moves ENet's clock with enet_time_set; ENet is linked
#    into vorlan.dll, so each node's copy keeps its own clock there, out of
#    the test's reach;
#  - three INI cases read the file back with Python's configparser, a Linux
#    process, and check the owner-only mode bits Windows has not (a file
#    takes its folder's access rules); ini_windows_test reads our files back
#    with Windows' own GetPrivateProfileString instead.
set(VORLAN_WIN32_FILTER_net_test "-ServerHost.TimedOutClientReportsZeroAsItsText")
set(VORLAN_WIN32_FILTER_items_test "-ItemsTest.GlobalNamesMatchWithoutCaseAndTheLatestSpellingStays:ItemsTest.PlayersShareAFileInSectionsOfTheirNames:ItemsTest.RewritingGlobalsUpdatesInPlaceAndKeepsOtherKeys")

message(STATUS "Windows tests: left out under Windows: ${VORLAN_WIN32_TESTS_LEFT_OUT} (cmake/Win32.cmake says why)")
message(STATUS "Windows tests: cases left out: ${VORLAN_WIN32_FILTER_net_test} ${VORLAN_WIN32_FILTER_items_test}")

option(VORLAN_WIN32_TESTS "Build the tests for Windows (googletest from /usr/src/googletest)" ON)
if(VORLAN_WIN32_TESTS AND EXISTS /usr/src/googletest/CMakeLists.txt)
  enable_testing()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(t gtest gtest_main gmock gmock_main)
    target_compile_options(${t} PRIVATE -w -Wno-error)
  endforeach()

  file(GLOB HARNESS_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/harness/*.cpp)
  add_library(vharness STATIC ${HARNESS_SOURCES})
  target_include_directories(vharness PUBLIC ${CMAKE_SOURCE_DIR}/tests/harness ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(vharness PUBLIC vengine gtest enet_w32 tpl_w32 ws2_32)
  target_compile_definitions(vharness PUBLIC
    VORLAN_PLUGIN_PATH="$<TARGET_FILE:vorlan>"
    VORLAN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VORLAN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(vharness vorlan)

  file(GLOB TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*/*_test.cpp)
  set(VORLAN_WIN32_TEST_PROGRAMS "")
  foreach(src ${TEST_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    if(name IN_LIST VORLAN_WIN32_TESTS_LEFT_OUT)
      continue()
    endif()
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE vharness gtest_main gmock)
    # A test game loads one copy of vorlan.dll per node, 64 and more in one
    # 32-bit process: the test programs may use the whole 4 GB of address
    # space (a game loads one copy).
    target_link_options(${name} PRIVATE ${VORLAN_STATIC_RUNTIME} -Wl,--large-address-aware)
    # The retry test drives net/ on ENet hosts of its own: the plug-in's sources, linked in.
    if(name STREQUAL "retry_test")
      target_sources(${name} PRIVATE ${VORLAN_SOURCES})
      target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
      target_compile_definitions(${name} PRIVATE VORLAN_BUILDING_DLL)
      target_link_libraries(${name} PRIVATE sodium_w32)
    endif()
    if(name STREQUAL "codec_test" OR name STREQUAL "wire_test")
      file(GLOB CODEC_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/codec/*.cpp)
      target_sources(${name} PRIVATE ${CODEC_SOURCES} ${CMAKE_SOURCE_DIR}/src/platform/PlatformWin32.cpp)
      target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
    endif()
    add_dependencies(${name} vorlan)
    if(DEFINED VORLAN_WIN32_FILTER_${name})
      add_test(NAME win32_${name} COMMAND ${name} --gtest_filter=${VORLAN_WIN32_FILTER_${name}})
    else()
      add_test(NAME win32_${name} COMMAND ${name})
    endif()
    set_tests_properties(win32_${name} PROPERTIES TIMEOUT 600 ENVIRONMENT "WINEDEBUG=-all")
    list(APPEND VORLAN_WIN32_TEST_PROGRAMS ${name})
  endforeach()
  add_custom_target(win32-tests DEPENDS ${VORLAN_WIN32_TEST_PROGRAMS})
endif()

# Our INI reader and writer against Windows' own private-profile functions.
if(TARGET vharness)
  add_executable(ini_windows_test
    ${CMAKE_SOURCE_DIR}/tests/windows/IniAgainstWindows.cpp
    ${CMAKE_SOURCE_DIR}/tests/windows/ProfileApi.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/IniFile.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/ReplaceFileWin32.cpp)
  target_include_directories(ini_windows_test PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(ini_windows_test PRIVATE gtest_main)
  target_link_options(ini_windows_test PRIVATE ${VORLAN_STATIC_RUNTIME})
  add_test(NAME win32_ini_windows_test COMMAND ini_windows_test)
  set_tests_properties(win32_ini_windows_test PROPERTIES TIMEOUT 600 ENVIRONMENT "WINEDEBUG=-all")
  add_dependencies(win32-tests ini_windows_test)
endif()

# ---- the zip: `make windows-package` -----------------------------------------
# vorlan-<version>-win32/ with the DLL, vorlan-host.exe, the headers, the
# examples, the README and the reference, and the licences of the code
# linked into the two programs (ENet, tpl, Lua, libsodium).
set(VORLAN_ZIP_NAME vorlan-${VORLAN_VERSION}-win32)
set(VORLAN_ZIP_STAGE ${CMAKE_BINARY_DIR}/package/${VORLAN_ZIP_NAME})
add_custom_target(windows-package
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/package
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VORLAN_ZIP_STAGE}/include/vorlan
          ${VORLAN_ZIP_STAGE}/examples ${VORLAN_ZIP_STAGE}/docs ${VORLAN_ZIP_STAGE}/licenses
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:vorlan> $<TARGET_FILE:vorlan-host> ${VORLAN_ZIP_STAGE}/
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/include/vorlan ${VORLAN_ZIP_STAGE}/include/vorlan
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/examples ${VORLAN_ZIP_STAGE}/examples
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/README.md ${VORLAN_ZIP_STAGE}/
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/docs/reference.md ${VORLAN_ZIP_STAGE}/docs/
  COMMAND ${CMAKE_COMMAND} -E copy ${VORLAN_WIN32_ENET}/LICENSE ${VORLAN_ZIP_STAGE}/licenses/ENet.txt
  COMMAND ${CMAKE_COMMAND} -E copy ${VORLAN_WIN32_TPL}/LICENSE ${VORLAN_ZIP_STAGE}/licenses/tpl.txt
  COMMAND ${CMAKE_COMMAND} -E copy ${VORLAN_WIN32_LUA}/debian/copyright ${VORLAN_ZIP_STAGE}/licenses/Lua.txt
  COMMAND ${CMAKE_COMMAND} -E copy ${VORLAN_WIN32_SODIUM}/LICENSE ${VORLAN_ZIP_STAGE}/licenses/libsodium.txt
  COMMAND ${CMAKE_COMMAND} -E copy ${VORLAN_WIN32_SODIUM}/debian/copyright ${VORLAN_ZIP_STAGE}/licenses/libsodium-copyright.txt
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/package
          ${CMAKE_COMMAND} -E tar cf ${CMAKE_BINARY_DIR}/${VORLAN_ZIP_NAME}.zip --format=zip ${VORLAN_ZIP_NAME}
  COMMAND ${CMAKE_COMMAND} -E echo "windows-package: ${CMAKE_BINARY_DIR}/${VORLAN_ZIP_NAME}.zip"
  DEPENDS vorlan vorlan-host
  VERBATIM)

# The HTTP worker and the address lookup over Winsock, on a server of the test's own.
if(TARGET vharness)
  add_executable(http_windows_test ${CMAKE_SOURCE_DIR}/tests/windows/HttpUnderWindows.cpp)
  target_link_libraries(http_windows_test PRIVATE vharness gtest_main ws2_32)
  target_link_options(http_windows_test PRIVATE ${VORLAN_STATIC_RUNTIME})
  add_test(NAME win32_http_windows_test COMMAND http_windows_test)
  set_tests_properties(win32_http_windows_test PROPERTIES TIMEOUT 600 ENVIRONMENT "WINEDEBUG=-all")
  add_dependencies(win32-tests http_windows_test)
endif()

# RC4 over files with Windows' names and streams.
if(TARGET vharness)
  add_executable(rc4_windows_test ${CMAKE_SOURCE_DIR}/tests/windows/Rc4UnderWindows.cpp)
  target_link_libraries(rc4_windows_test PRIVATE vharness gtest_main)
  target_link_options(rc4_windows_test PRIVATE ${VORLAN_STATIC_RUNTIME})
  add_test(NAME win32_rc4_windows_test COMMAND rc4_windows_test)
  set_tests_properties(win32_rc4_windows_test PROPERTIES TIMEOUT 600 ENVIRONMENT "WINEDEBUG=-all")
  add_dependencies(win32-tests rc4_windows_test)
endif()
