# The Debian package: scripts/package makes it with `cpack -G DEB`.
set(RELAY_PACKAGE_MAINTAINER "Relay console maintainers <maintainers@relay-console.invalid>" CACHE STRING
  "Maintainer named in the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME relay-console)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${RELAY_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "console for the TR5630K four-channel relay module (Modbus RTU)")
# The extended description, wrapped as a Debian control file wants it.
set(CPACK_PACKAGE_DESCRIPTION [=[
An operator console for the TR5630K four-channel relay module on an RS-485
bus speaking Modbus RTU: switch the relays, poll registers, read and change
the bus address, and watch every request and reply as hexadecimal text.
.
Also holds relay-ctl, a command-line master for scripts and tests, and
relay-sim, a simulator of the module on a pseudo-terminal or a serial port,
for trying the console without hardware, and relay-busd, a service that owns
one bus and shares it among many masters over Modbus TCP (its systemd unit
is installed but not enabled).]=])
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so dpkg-shlibdeps cannot see them: the window-system plugins, Qt's own
# texts in Chinese (box buttons, context menus) and a Chinese font.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, qt6-translations-l10n, fonts-wqy-microhei | fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(RELAY_HOMEPAGE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${RELAY_HOMEPAGE}")
endif()
include(CPack)
