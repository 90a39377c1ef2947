# The Debian package: `cmake --build --preset release --target package`. It is only how the
# launcher first arrives; at its first start the launcher copies itself into the install root and
# runs from there.
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS ostrel-loader ostrel-publish RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(OSTREL_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/ostrel-loader)
install(FILES packaging/copyright DESTINATION ${OSTREL_DOC_DIR})
# A native package keeps its Debian changelog as changelog.gz; -n keeps the build time out of it.
set(OSTREL_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${OSTREL_CHANGELOG_GZ}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${OSTREL_CHANGELOG_GZ}
    DEPENDS packaging/changelog VERBATIM)

# The logo as the application icon, drawn at the usual sizes from its SVG.
set(OSTREL_ICON_FILES ${OSTREL_CHANGELOG_GZ})
foreach(size 16 32 48 64 128 256)
    set(png ${CMAKE_BINARY_DIR}/packaging/icons/${size}/ostrel.png)
    add_custom_command(OUTPUT ${png}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/icons/${size}
        COMMAND rsvg-convert -w ${size} -h ${size} -o ${png} ${PROJECT_SOURCE_DIR}/assets/logo.svg
        DEPENDS assets/logo.svg VERBATIM)
    list(APPEND OSTREL_ICON_FILES ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(ostrel_package_files ALL DEPENDS ${OSTREL_ICON_FILES})
install(FILES assets/logo.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ostrel.svg)
install(FILES ${OSTREL_CHANGELOG_GZ} DESTINATION ${OSTREL_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrel-loader)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Ostrel developers <loader@ostrel.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "launcher and updater of the Ostrel game client")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "ostrel-loader keeps one installation of the Ostrel game client and its\n"
    "assets in line with the release manifest of the update server, checking\n"
    "every file by SHA-256, and starts the client from the ostrel:// links of\n"
    "the arcade's web page. ostrel-publish lays out and verifies releases for\n"
    "any static web server.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Not games: the package holds the launcher, the game arrives through it.
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${OSTREL_ARCADE_BASE_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the launcher runs to register itself as the handler of its links.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, desktop-file-utils")
set(CPACK_STRIP_FILES ON)
include(CPack)
