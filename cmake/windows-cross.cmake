# Cross-building for Windows on a Debian machine: what the Windows toolchain finds nowhere else.
#
# The JSON library is header only: an include folder of our own that holds a link to the build
# machine's copy gives the Windows compiler those headers and no other header of that machine.
set(brelto_json_headers /usr/include/nlohmann CACHE PATH "The JSON library's header folder")
set(brelto_json_include ${CMAKE_BINARY_DIR}/cross-include)
file(MAKE_DIRECTORY ${brelto_json_include})
file(CREATE_LINK ${brelto_json_headers} ${brelto_json_include}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${brelto_json_include})

# GoogleTest is built from Debian's sources with the Windows compiler.
if(BUILD_TESTING)
    set(brelto_googletest_source /usr/src/googletest CACHE PATH "GoogleTest's source folder")
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    add_subdirectory(${brelto_googletest_source} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
