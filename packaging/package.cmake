# Install rules beside the program's own, and the Debian package built from
# them: `cmake --install` puts the program, its manual page, its shell
# completion, its systemd template unit, an example camera and the README
# under the prefix; `cpack` in the build tree turns the same rules into
# vistrel_<version>_<arch>.deb for /usr.

include(GNUInstallDirs)

# Debian's tools read DEBFULLNAME and DEBEMAIL; whoever builds a package for
# their own machines is its maintainer there.
if(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(_maintainer "vistrel maintainers <maintainers@users.noreply.c-seed-945c0a0c.example>")
endif()
set(VISTREL_PACKAGE_MAINTAINER "${_maintainer}" CACHE STRING
    "Name and mail address in the package's Maintainer field and changelog")

set(_gen "${CMAKE_BINARY_DIR}/packaging")
find_program(GZIP_PROGRAM gzip REQUIRED)
find_program(HELP2MAN_PROGRAM help2man)
if(NOT HELP2MAN_PROGRAM)
  message(WARNING "help2man not found: the package will have no manual page (scripts/setup.sh installs it)")
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in" "${_gen}/changelog" @ONLY)
set(_generated
    "${_gen}/completions/vistrel" "${_gen}/completions/_vistrel" "${_gen}/completions/vistrel.fish"
    "${_gen}/changelog.gz")
if(HELP2MAN_PROGRAM)
  list(APPEND _generated "${_gen}/vistrel.1.gz")
endif()
add_custom_command(OUTPUT ${_generated}
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:vistrel> -DOUT=${_gen}
          -DVERSION=${PROJECT_VERSION} -DCHANGELOG=${_gen}/changelog -DGZIP=${GZIP_PROGRAM}
          -DHELP2MAN=${HELP2MAN_PROGRAM} -DH2M=${CMAKE_CURRENT_LIST_DIR}/vistrel.h2m
          -P ${CMAKE_CURRENT_LIST_DIR}/generate.cmake
  DEPENDS vistrel ${CMAKE_CURRENT_LIST_DIR}/generate.cmake ${CMAKE_CURRENT_LIST_DIR}/vistrel.h2m
          ${_gen}/changelog
  COMMENT "Generating the manual page and shell completion from vistrel"
  VERBATIM)
add_custom_target(vistrel_package_files ALL DEPENDS ${_generated})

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
install(FILES "${CMAKE_SOURCE_DIR}/README.md" "${CMAKE_CURRENT_LIST_DIR}/debian/copyright"
              "${_gen}/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")
if(HELP2MAN_PROGRAM)
  install(FILES "${_gen}/vistrel.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endif()
# Where each shell looks for completion that came with the system; zsh keeps
# a directory of its own for what is installed by hand under /usr/local.
install(FILES "${_gen}/completions/vistrel"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions")
install(FILES "${_gen}/completions/vistrel.fish"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d")
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(_zsh_dir vendor-completions)
  else()
    set(_zsh_dir site-functions)
  endif()
  file(INSTALL \"${_gen}/completions/_vistrel\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/\${_zsh_dir}\")
")

# A stripped program still carries the compiler's .comment and a bare .note
# section, which Debian's own packages drop (as dh_strip does).
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vistrel\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vistrel)
set(CPACK_PACKAGE_VENDOR "vistrel")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${VISTREL_PACKAGE_MAINTAINER}")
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
# Dependencies come from the libraries the program links, via dpkg-shlibdeps:
# the sound transcoder brings libavcodec59, libavutil57 and libswresample4
# that way, so they are not named here as well.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS systemd)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_LIST_DIR}/debian/postinst"
    "${CMAKE_CURRENT_LIST_DIR}/debian/prerm"
    "${CMAKE_CURRENT_LIST_DIR}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
