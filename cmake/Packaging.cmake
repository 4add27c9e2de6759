# What `cmake --install` puts where, and the Debian package `cpack -G DEB` makes of it:
# the programs in /usr/bin, the documentation in /usr/share/doc/norvane, the service in
# /usr/lib/systemd/system. The maintainer scripts (packaging/deb/) make the user, the
# folders /etc/norvane and /var/lib/norvane and the demo database.
set(NORVANE_VERSION 1.0.0)

install(TARGETS norvane-server norvane-cli RUNTIME DESTINATION bin)
if(TARGET norvane-console)
  install(TARGETS norvane-console RUNTIME DESTINATION bin)
endif()
install(FILES README.md DESTINATION share/doc/norvane)
install(FILES docs/rest-json.md DESTINATION share/doc/norvane)
install(DIRECTORY docs/examples DESTINATION share/doc/norvane)
install(FILES packaging/deb/norvane.service DESTINATION lib/systemd/system)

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
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/deb/postinst ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
    ${PROJECT_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
