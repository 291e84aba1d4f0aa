# Install rules beside the program's own, and the Debian package built from
# them: `cmake --install` puts the program, its systemd template unit, an
# example camera and the README under the prefix; `cpack` in the build tree
# turns the same rules into vistrel_<version>_<arch>.deb for /usr.

include(GNUInstallDirs)

set(VISTREL_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit goes, relative to the install prefix")

# The unit names the program by its absolute path, which depends on the
# prefix of this install (/usr for the package, /usr/local by default), so
# it is written when installing rather than when configuring.
install(CODE "
  set(VISTREL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(VISTREL_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/vistrel@.service.in\"
                 \"${CMAKE_BINARY_DIR}/packaging/vistrel@.service\" @ONLY)
")
install(FILES "${CMAKE_BINARY_DIR}/packaging/vistrel@.service"
        DESTINATION "${VISTREL_SYSTEMD_UNIT_DIR}")
install(FILES "${CMAKE_CURRENT_LIST_DIR}/camera.conf"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples")
install(FILES "${CMAKE_SOURCE_DIR}/README.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vistrel)
set(CPACK_PACKAGE_VENDOR "vistrel")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "vistrel maintainers <vistrel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "RTSP camera to browser HLS, one camera per service instance")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "vistrel connects to an RTSP security camera, remuxes its H.264 video into\n"
    "fragmented-MP4 HLS held in memory and serves it with a player page and a\n"
    "JSON status record. The systemd template unit vistrel@.service runs one\n"
    "camera per instance from /etc/vistrel/<instance>.conf.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debian's own file name: vistrel_0.1.0_amd64.deb.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies come from the libraries the program links, via dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS systemd)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_LIST_DIR}/debian/postinst"
    "${CMAKE_CURRENT_LIST_DIR}/debian/prerm"
    "${CMAKE_CURRENT_LIST_DIR}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
