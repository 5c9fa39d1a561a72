# What `cmake --install` puts in place besides the library, and the Debian
# packages made from it with CPack (`cpack` in the build tree):
#   drel-tiny_<version>_<arch>.deb  the program, its man page, its bash,
#                                   zsh and fish completions, the service
#                                   unit template
#   libdrel-dev_<version>_<arch>.deb the library, its headers, the CMake
#                                   package and the pkg-config file
# Install components: "program" and "dev".

include(GNUInstallDirs)

set(DREL_PACKAGE_MAINTAINER "drel-tiny developers <drel-tiny@localhost>" CACHE STRING
    "Maintainer field of the Debian packages")

# Manual pages go out compressed, as Debian's policy asks.
set(manpage ${CMAKE_CURRENT_BINARY_DIR}/docs/drel-tiny.1.gz)
add_custom_command(OUTPUT ${manpage}
  COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh ${PROJECT_SOURCE_DIR}/docs/drel-tiny.1 ${manpage}
  DEPENDS docs/drel-tiny.1 VERBATIM)
add_custom_target(drel_manpage ALL DEPENDS ${manpage})

install(FILES ${manpage} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
# The shell completions, where each shell looks for those of packages.
install(FILES docs/drel-tiny.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME drel-tiny COMPONENT program)
install(FILES docs/drel-tiny.zsh DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions
        RENAME _drel-tiny COMPONENT program)
install(FILES docs/drel-tiny.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d
        COMPONENT program)
drel_install_configured(packaging/drel-tiny@.service.in lib/systemd/system program)
install(FILES packaging/tunnel.env DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT program)

set(CPACK_PACKAGE_NAME drel-tiny)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${DREL_PACKAGE_MAINTAINER})
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program dev)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends computed from the libraries the binaries link (dpkg-shlibdeps),
# and libcurl, which they load while a control-plane call runs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS "libcurl4 (>= 7.87)")
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME drel-tiny)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION net)
set(CPACK_COMPONENT_PROGRAM_DESCRIPTION
  "Command-line client for a hosted tunnelling service
 drel-tiny makes a service on this machine (a port, host:port, an http://
 URL or a unix:// socket) reachable from the internet through an SSH tunnel
 to the service's edge node. The unit drel-tiny@NAME.service runs the tunnel
 described by /etc/drel-tiny/NAME.env.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libdrel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# A build against the library also needs the headers behind its CMake
# package's dependencies; libcurl is loaded at run time.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libssl-dev (>= 3), libasio-dev, libcurl4 (>= 7.87)")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "Tunnel client library of drel-tiny (development files)
 libdrel, static and shared, with its C++20 headers, a CMake package
 (find_package(drel)) and a pkg-config file (drel).")
include(CPack)
