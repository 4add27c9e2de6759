# What `cmake --install` puts where, and the Debian packages `cpack -G DEB` makes of it:
# `norvane` (component server) with the headless server, the CLI, the documentation in
# /usr/share/doc/norvane and the service in /usr/lib/systemd/system; `norvane-console`
# (component console) with the console window, so that a server
# without a desktop installs no Qt. The maintainer scripts of `norvane` (packaging/deb/)
# make the user, the folders /etc/norvane and /var/lib/norvane and the demo database.
set(NORVANE_VERSION 1.0.0)

install(TARGETS norvane-server norvane-cli RUNTIME DESTINATION bin COMPONENT server)
install(FILES README.md docs/rest-json.md DESTINATION share/doc/norvane COMPONENT server)
install(DIRECTORY docs/examples DESTINATION share/doc/norvane COMPONENT server)
install(FILES packaging/deb/norvane.service DESTINATION lib/systemd/system COMPONENT server)
set(CPACK_COMPONENTS_ALL server)
if(TARGET norvane-console)
  install(TARGETS norvane-console RUNTIME DESTINATION bin COMPONENT console)
  list(APPEND CPACK_COMPONENTS_ALL console)
endif()

set(CPACK_PACKAGE_NAME norvane)
set(CPACK_PACKAGE_VERSION ${NORVANE_VERSION})
set(CPACK_PACKAGE_CONTACT "Norvane <norvane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Norvane Mobile server: serves the shop floor's phones beside the back-office database")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME norvane)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/deb/postinst ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
    ${PROJECT_SOURCE_DIR}/packaging/deb/postrm)
# The console is the same server with a window: it reads the same settings and, started by
# `norvane-server` on a desktop, is found beside it in /usr/bin.
set(CPACK_DEBIAN_CONSOLE_PACKAGE_NAME norvane-console)
set(CPACK_DEBIAN_CONSOLE_PACKAGE_DEPENDS "norvane (= ${NORVANE_VERSION})")
set(CPACK_DEBIAN_CONSOLE_PACKAGE_SECTION x11)
set(CPACK_COMPONENT_CONSOLE_DESCRIPTION
    "Norvane Mobile console: the operator's window of the server, with its tray icon")
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "Norvane Mobile server: serves the shop floor's phones beside the back-office database")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
