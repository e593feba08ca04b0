# Runs at install time (cmake --install, cpack): writes the systemd user unit and
# the launchd agent for the prefix the files are really being installed into,
# so a relocated install (--prefix, the package's /usr) still names its own binary.
#
# Expects ZELO_PACKAGING_DIR, ZELO_SCRATCH_DIR, ZELO_PRODUCT_IDENTIFIER,
# ZELO_BINDIR and ZELO_DATADIR from the install(CODE) that includes it.

if(IS_ABSOLUTE "${ZELO_BINDIR}")
  set(ZELO_INSTALLED_BINARY "${ZELO_BINDIR}/zelo-card-bridge")
else()
  set(ZELO_INSTALLED_BINARY "${CMAKE_INSTALL_PREFIX}/${ZELO_BINDIR}/zelo-card-bridge")
endif()
if(IS_ABSOLUTE "${ZELO_DATADIR}")
  set(zelo_datadir "${ZELO_DATADIR}")
else()
  set(zelo_datadir "${CMAKE_INSTALL_PREFIX}/${ZELO_DATADIR}")
endif()

# One scratch folder per destination: cpack runs of several generators, or
# several package builds at once, must not overwrite each other's files.
string(MD5 zelo_destination "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(zelo_scratch "${ZELO_SCRATCH_DIR}/${zelo_destination}")

configure_file("${ZELO_PACKAGING_DIR}/zelo-card-bridge.service.in" "${zelo_scratch}/zelo-card-bridge.service" @ONLY)
configure_file("${ZELO_PACKAGING_DIR}/launchd.plist.in" "${zelo_scratch}/${ZELO_PRODUCT_IDENTIFIER}.plist" @ONLY)

# share/systemd/user is on systemd's user unit path for /usr, /usr/local and
# ~/.local alike, so `systemctl --user enable` finds the unit without a copy.
file(INSTALL DESTINATION "${zelo_datadir}/systemd/user" TYPE FILE
     FILES "${zelo_scratch}/zelo-card-bridge.service")
# launchd loads agents only from ~/Library/LaunchAgents (or /Library/LaunchAgents);
# the plist is installed beside the docs for the user or installer to copy there.
file(INSTALL DESTINATION "${zelo_datadir}/zelo-card-bridge" TYPE FILE
     FILES "${zelo_scratch}/${ZELO_PRODUCT_IDENTIFIER}.plist")
file(REMOVE_RECURSE "${zelo_scratch}")
