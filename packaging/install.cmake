# Installation (cmake --install) and the Debian packages (cpack -G DEB).
# Two components, one package each:
#   launcher  orlendar-launcher: the program, its desktop entry, icons and
#             manual page (section 6)
#   release   orlendar-release: the operator's tool and its manual page
#             (section 1)
# The manual pages, changelog and icons are installed as Debian wants them:
# gzip -9n, 0644 files in 0755 directories, stripped binaries in the package.
include(GNUInstallDirs)
# Packing installs what is built and builds nothing: cpack on a tree whose
# tests are not built yet (or are running) must not start building them.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(packaging_build_dir ${PROJECT_BINARY_DIR}/packaging)

# Compressed copies made at build time (gzip -n: no name or time stamp, so
# the same source makes the same bytes).
find_program(ORLENDAR_GZIP gzip REQUIRED)
set(packaging_compressed)
foreach(source orlendar-launcher.6 orlendar-release.1 changelog)
  set(compressed ${packaging_build_dir}/${source}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${packaging_build_dir}
    COMMAND ${ORLENDAR_GZIP} -9n -c ${packaging_dir}/${source} > ${compressed}
    DEPENDS ${packaging_dir}/${source}
    VERBATIM)
  list(APPEND packaging_compressed ${compressed})
endforeach()
add_custom_target(orlendar_packaging_files ALL DEPENDS ${packaging_compressed})

set(packaging_file_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

if(TARGET orlendar-launcher)
  install(TARGETS orlendar-launcher RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT launcher)
  install(FILES ${packaging_dir}/orlendar-launcher.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
    PERMISSIONS ${packaging_file_permissions} COMPONENT launcher)
  foreach(size 48 128 256)
    install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/orlendar-launcher-${size}.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
      RENAME orlendar-launcher.png
      PERMISSIONS ${packaging_file_permissions} COMPONENT launcher)
  endforeach()
  install(FILES ${packaging_build_dir}/orlendar-launcher.6.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man6
    PERMISSIONS ${packaging_file_permissions} COMPONENT launcher)
endif()
if(TARGET orlendar-release)
  install(TARGETS orlendar-release RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT release)
  install(FILES ${packaging_build_dir}/orlendar-release.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    PERMISSIONS ${packaging_file_permissions} COMPONENT release)
endif()
foreach(component launcher release)
  install(FILES ${packaging_dir}/copyright ${packaging_build_dir}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orlendar-${component}
    PERMISSIONS ${packaging_file_permissions} COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME orlendar)
set(CPACK_PACKAGE_VENDOR "The Orlendar Project")
set(CPACK_PACKAGE_CONTACT "The Orlendar Project <packages@orlendar.example>")
# A build is bound to one update server and key set: an operator who ships
# several gives each its own package version.
set(ORLENDAR_PACKAGE_VERSION ${PROJECT_VERSION} CACHE STRING "Version of the Debian packages")
set(CPACK_PACKAGE_VERSION ${ORLENDAR_PACKAGE_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL launcher release)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Orlendar Project <packages@orlendar.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://orlendar.example/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_NAME orlendar-launcher)
set(CPACK_DEBIAN_RELEASE_PACKAGE_NAME orlendar-release)
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_RELEASE_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_LAUNCHER_DISPLAY_NAME "Orlendar Launcher")
set(CPACK_COMPONENT_LAUNCHER_DESCRIPTION
  "launcher and updater of the online game Orlendar
The launcher keeps a per-user directory of Orlendar client executables in
step with the update server over HTTP, shows a small window with a progress
bar while it does, then starts the newest client whose previous start did
not fail. It runs only clients whose manifest carries a valid Ed25519
signature from the publisher, checking each download's size and SHA-256
digest.")
set(CPACK_COMPONENT_RELEASE_DISPLAY_NAME "Orlendar release tool")
set(CPACK_COMPONENT_RELEASE_DESCRIPTION
  "operator's tool to publish signed Orlendar client releases
orlendar-release makes the Ed25519 key pair that signs update manifests,
turns a directory of client executables into the static tree an HTTP server
serves to Orlendar launchers, and checks a published tree the way the
launcher does.")
include(CPack)
