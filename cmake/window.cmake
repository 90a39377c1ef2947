# The SDL2 + Dear ImGui shell and the launcher executable.
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client)
find_package(OpenGL REQUIRED COMPONENTS OpenGL GLX)
find_package(X11 REQUIRED)

# The font and the logo are assembled into the library; see cmake/embedded_assets.cpp.in.
find_file(OSTREL_INTER_FONT Inter-Regular.otf
    PATHS /usr/share/fonts/opentype/inter /usr/share/fonts/truetype/inter
    NO_DEFAULT_PATH REQUIRED DOC "Inter Regular, embedded as the window's font")
set(OSTREL_LOGO_PNG ${PROJECT_SOURCE_DIR}/assets/logo.png)
set(OSTREL_EMBEDDED_ASSETS ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
configure_file(cmake/embedded_assets.cpp.in ${OSTREL_EMBEDDED_ASSETS} @ONLY)
set_source_files_properties(${OSTREL_EMBEDDED_ASSETS} PROPERTIES
    OBJECT_DEPENDS "${OSTREL_INTER_FONT};${OSTREL_LOGO_PNG}")

file(GLOB OSTREL_WINDOW_SOURCES CONFIGURE_DEPENDS src/window/*.cpp src/harness/*.cpp)
add_library(ostrel_window STATIC ${OSTREL_WINDOW_SOURCES} ${OSTREL_EMBEDDED_ASSETS})
target_include_directories(ostrel_window PUBLIC src)
target_compile_options(ostrel_window PRIVATE ${OSTREL_WARNINGS})
# Public: the window headers name ImGui types, and the tests include them.
target_link_libraries(ostrel_window
    PUBLIC ostrel_core PkgConfig::IMGUI
    PRIVATE PkgConfig::SDL2 PkgConfig::FREETYPE PkgConfig::FONTCONFIG PkgConfig::WAYLAND_CLIENT OpenGL::OpenGL OpenGL::GLX
            X11::X11 ${CMAKE_DL_LIBS})

add_executable(ostrel-loader src/main.cpp)
target_compile_options(ostrel-loader PRIVATE ${OSTREL_WARNINGS})
target_link_libraries(ostrel-loader PRIVATE ostrel_window ostrel_core)

# The build the Debian package installs: the same program, with packaging.cpp compiled again to
# say it is packaged and linked ahead of the library, so it leaves the install root and its own
# updates to the package manager. Built beside the other under its own directory, with the same
# file name, since the window's class (StartupWMClass of the package's entry) follows it.
add_executable(ostrel-loader-packaged src/main.cpp src/settings/packaging.cpp)
set_target_properties(ostrel-loader-packaged PROPERTIES
    OUTPUT_NAME ostrel-loader RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/packaged)
target_compile_definitions(ostrel-loader-packaged PRIVATE OSTREL_PACKAGED=1)
target_compile_options(ostrel-loader-packaged PRIVATE ${OSTREL_WARNINGS})
target_link_libraries(ostrel-loader-packaged PRIVATE ostrel_window ostrel_core)
