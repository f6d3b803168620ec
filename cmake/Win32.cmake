# The 32-bit Windows build (cmake/mingw-w64-i686.cmake), included by
# CMakeLists.txt in place of the Linux build.  `make windows` runs it.
#
# Dependencies are compiled from source into static libraries here: tpl and
# Lua 5.4 from Debian's source packages and ENet 1.3.17 (checked tarball or
# Debian's source package), fetched by scripts/fetch-win32-sources into
# VORLAN_WIN32_SOURCES.  The plug-in vorlan.dll links the C and C++ runtimes
# statically: it needs no DLL beyond the system's own (KERNEL32, WS2_32,
# WINMM for ENet's clock, msvcrt).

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
set(VORLAN_STATIC_RUNTIME -static -static-libgcc -static-libstdc++)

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
target_link_libraries(vorlan PRIVATE enet_w32 tpl_w32 ws2_32 winmm)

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
