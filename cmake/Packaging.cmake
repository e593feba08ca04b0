# Install rules and the packages: a .deb and a .tar.gz on Linux, a .tar.gz on macOS.
#
#   cmake --install <build> [--prefix DIR]    binary, man page, agent files, docs
#   cpack --config <build>/CPackConfig.cmake  the packages, in the current folder
include(GNUInstallDirs)

# launchd labels and plist file names are the product identifier; keep it a
# plain reverse-DNS text so it is safe in both and needs no XML escaping.
if(NOT ZELO_PRODUCT_IDENTIFIER MATCHES "^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$")
  message(FATAL_ERROR "ZELO_PRODUCT_IDENTIFIER must be a reverse-DNS identifier, got '${ZELO_PRODUCT_IDENTIFIER}'")
endif()

set(zelo_share_dir ${CMAKE_INSTALL_DATADIR}/zelo-card-bridge)

install(TARGETS zelo-card-bridge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/zelo-card-bridge.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/docs/integration.md DESTINATION ${zelo_share_dir})
install(FILES ${PROJECT_SOURCE_DIR}/examples/token-issuer.mjs ${PROJECT_SOURCE_DIR}/examples/browser-scan.js
        DESTINATION ${zelo_share_dir}/examples)
# The unit and the plist name the installed binary, which is known only at
# install time (cpack and --prefix move it).
install(CODE "
  set(ZELO_PACKAGING_DIR [[${PROJECT_SOURCE_DIR}/packaging]])
  set(ZELO_SCRATCH_DIR [[${CMAKE_BINARY_DIR}/packaging]])
  set(ZELO_PRODUCT_IDENTIFIER [[${ZELO_PRODUCT_IDENTIFIER}]])
  set(ZELO_BINDIR [[${CMAKE_INSTALL_BINDIR}]])
  set(ZELO_DATADIR [[${CMAKE_INSTALL_DATADIR}]])
  include([[${PROJECT_SOURCE_DIR}/packaging/install_agent_files.cmake]])
")

set(CPACK_PACKAGE_NAME zelo-card-bridge)
set(CPACK_PACKAGE_VENDOR "Quandel Company Limited")
set(CPACK_PACKAGE_CONTACT "Quandel Company Limited")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ZeloID by Quandel Company Limited: masked Thai national ID card reader bridge")
set(CPACK_PACKAGE_DESCRIPTION
"Reads Thai national identity cards through PC/SC smart-card readers and
discloses only masked facts about them: which reader was used, that the card
answered the Thai national-ID application, that every identity field was present
and well formed, that the citizen-ID check digit holds, and whether the names
have a middle part. It never prints, logs, stores or sends a citizen ID, name,
date, gender, address or issuer, never reads the photo and never writes to the
card.
.
Provides the status and scan --masked commands and the serve command: a loopback
service on 127.0.0.1:48653 for the ZeloID web application and the bridge's own
setup page, run as a systemd user service.")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/node_modules/" "/out/")

if(APPLE)
  set(CPACK_GENERATOR TGZ)
else()
  set(CPACK_GENERATOR "DEB;TGZ")
endif()

# Packages install into the prefix their files were written for: /usr for the
# .deb, the configured prefix for the tarball (unpack it with -C /). DESTDIR
# staging keeps CMAKE_INSTALL_PREFIX the real prefix while cpack installs, so
# the agent files name the right binary.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/packaging/CPackPerGenerator.cmake)
file(CONFIGURE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} @ONLY CONTENT [[
if(CPACK_GENERATOR STREQUAL "DEB")
  # With DESTDIR staging cpack installs into CPACK_INSTALL_PREFIX.
  set(CPACK_INSTALL_PREFIX /usr)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
]])

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quandel Company Limited")
# The shared libraries the binary loads (objdump -p: NEEDED), with the lowest
# versions that carry the symbols it uses, as dpkg-shlibdeps reports them for a
# release build. Written out so packaging needs no dpkg-dev; the install tests
# check both against the binary. The static C++ runtime brings glibc symbols of
# its own: _dl_find_object (2.35) and, unless --gc-sections drops it, arc4random (2.36).
if(ZELO_STATIC_CXX_RUNTIME)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36), libpcsclite1 (>= 1.0.0), libsodium23 (>= 1.0.16)")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libboost-json1.81.0 (>= 1.81.0), libc6 (>= 2.34), libgcc-s1 (>= 3.0), libpcsclite1 (>= 1.0.0), libsodium23 (>= 1.0.16), libstdc++6 (>= 11)")
endif()
# Without a running pcscd the bridge sees no reader; the service itself may live elsewhere.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS pcscd)

include(CPack)
