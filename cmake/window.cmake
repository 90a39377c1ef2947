# The SDL2 + Dear ImGui shell and the launcher executable.
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
find_package(OpenGL REQUIRED COMPONENTS OpenGL GLX)

file(GLOB OSTREL_WINDOW_SOURCES CONFIGURE_DEPENDS src/window/*.cpp src/harness/*.cpp)
add_library(ostrel_window STATIC ${OSTREL_WINDOW_SOURCES})
target_include_directories(ostrel_window PUBLIC src)
target_compile_options(ostrel_window PRIVATE ${OSTREL_WARNINGS})
target_link_libraries(ostrel_window
    PUBLIC ostrel_core
    PRIVATE PkgConfig::SDL2 PkgConfig::IMGUI PkgConfig::FREETYPE OpenGL::GL OpenGL::GLX ${CMAKE_DL_LIBS})

add_executable(ostrel-loader src/main.cpp)
target_compile_options(ostrel-loader PRIVATE ${OSTREL_WARNINGS})
target_link_libraries(ostrel-loader PRIVATE ostrel_window ostrel_core)
