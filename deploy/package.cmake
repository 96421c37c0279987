# `cpack -G DEB` in a Release build directory: the service, its tools, the systemd unit, and the
# default settings.ini and easylog.conf as conffiles under /etc/spodes_to_varnok5. The maintainer
# scripts make the system user and the state directory /var/lib/spodes_to_varnok5.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME spodes-to-varnok5)
set(CPACK_PACKAGE_VENDOR "spodes_to_varnok5")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SPODES meter data concentrator: DLMS/COSEM readings to Varnok5 uplinks over AMQP")
set(CPACK_PACKAGE_CONTACT "spodes_to_varnok5 maintainers <root@localhost>")
# Installed with DESTDIR under the prefix /usr, so that install rules see the real prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# CPack asks dpkg for the architecture, which is the build machine's: a cross build names its target.
if(S2V_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${S2V_DEB_ARCH})
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "adduser, libqt5core5a, libqt5network5, libqt5serialport5, libqt5xml5, librabbitmq4, libssl3, libsqlite3-0, libprometheus-cpp-core1.0, libprometheus-cpp-pull1.0")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The test, fuzz and benchmark programs are never packaged: only what `install()` names.
include(CPack)
