# The Debian packages: `cmake --build <build> --target package` makes two from one CPack run.
# ostrel-loader holds the launcher for players, built to know it is packaged (it leaves the
# install root and its own updates to the package manager), with its desktop entry, icons and
# manual page; ostrel-publish holds the release manager's tool. The entry is registered by the
# triggers of desktop-file-utils and shared-mime-info, which watch /usr/share/applications.
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The packaged build's file name is ostrel-loader as well.
install(TARGETS ostrel-loader-packaged RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT loader)
install(TARGETS ostrel-publish RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT publish)

# Compressed with -n, so the build time stays out of the packages.
set(OSTREL_PACKAGE_FILES)
function(ostrel_gzip source output)
    add_custom_command(OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
        COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/${source} > ${output}
        DEPENDS ${source} VERBATIM)
    set(OSTREL_PACKAGE_FILES ${OSTREL_PACKAGE_FILES} ${output} PARENT_SCOPE)
endfunction()
# A native package keeps its Debian changelog as changelog.gz.
set(OSTREL_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
ostrel_gzip(packaging/changelog ${OSTREL_CHANGELOG_GZ})
foreach(program ostrel-loader ostrel-publish)
    ostrel_gzip(packaging/${program}.1 ${CMAKE_BINARY_DIR}/packaging/${program}.1.gz)
endforeach()

foreach(component_package loader:ostrel-loader publish:ostrel-publish)
    string(REPLACE ":" ";" pair ${component_package})
    list(GET pair 0 component)
    list(GET pair 1 package)
    install(FILES packaging/copyright ${OSTREL_CHANGELOG_GZ}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
    install(FILES ${CMAKE_BINARY_DIR}/packaging/${package}.1.gz
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endforeach()

install(FILES packaging/ostrel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT loader)
install(FILES packaging/ostrel-loader.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ostrel-loader COMPONENT loader)
# The logo as the application icon, drawn at the usual sizes from its SVG.
foreach(size 16 32 48 64 128 256)
    set(png ${CMAKE_BINARY_DIR}/packaging/icons/${size}/ostrel.png)
    add_custom_command(OUTPUT ${png}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/icons/${size}
        COMMAND rsvg-convert -w ${size} -h ${size} -o ${png} ${PROJECT_SOURCE_DIR}/assets/logo.svg
        DEPENDS assets/logo.svg VERBATIM)
    list(APPEND OSTREL_PACKAGE_FILES ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            COMPONENT loader)
endforeach()
add_custom_target(ostrel_package_files ALL DEPENDS ${OSTREL_PACKAGE_FILES})
install(FILES assets/logo.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ostrel.svg COMPONENT loader)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL loader publish)
set(CPACK_PACKAGE_NAME ostrel-loader)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Ostrel developers <loader@ostrel.example>")
set(CPACK_DEBIAN_LOADER_PACKAGE_NAME ostrel-loader)
set(CPACK_DEBIAN_PUBLISH_PACKAGE_NAME ostrel-publish)
# Both come from one source, whose changelog they share.
set(CPACK_DEBIAN_PACKAGE_SOURCE ostrel-loader)
string(CONCAT CPACK_DEBIAN_LOADER_DESCRIPTION
    "launcher and updater of the Ostrel game client\n"
    "ostrel-loader keeps one installation of the Ostrel game client and its\n"
    "assets in line with the release manifest of the update server, checking\n"
    "every file by SHA-256, and starts the client from the ostrel:// links of\n"
    "the arcade's web page.")
string(CONCAT CPACK_DEBIAN_PUBLISH_DESCRIPTION
    "release tool for the Ostrel game client\n"
    "ostrel-publish lays out releases of the Ostrel game client (client\n"
    "builds, assets, a launcher build, chunk indexes and a signed manifest)\n"
    "for any static web server, and verifies published releases.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The launcher is where players find the game; the publishing tool serves releases over the web.
set(CPACK_DEBIAN_LOADER_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PUBLISH_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${OSTREL_ARCADE_BASE_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the launcher runs to open the arcade page and register its links per user.
set(CPACK_DEBIAN_LOADER_PACKAGE_RECOMMENDS "xdg-utils, desktop-file-utils")
set(CPACK_STRIP_FILES ON)
include(CPack)
