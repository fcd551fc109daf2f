# `make package`: a Debian package of the installed tree (cmake --install with the prefix /usr).
# The libraries the programs link are found by dpkg-shlibdeps; what they load or run without
# linking it is named here: the QML modules of the window (scripts/install-deps.sh lists
# them), the Chinese font and the 7z program for large archives. Installing the package starts
# nothing: its only maintainer scripts are CPack's ldconfig calls for the shared library (the
# desktop's take-over installs the service, with its own elevated step).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zyv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ZYV")
set(CPACK_PACKAGE_CONTACT "ZYV <zyv@zyv.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ZYV: local AI applications and models")
set(CPACK_PACKAGE_DESCRIPTION
    "The ZYV manager (zyvdesk) reads a published catalogue, downloads packages (segmented, resumable, SHA-256 verified, from HTTPS mirrors and from other users over a QUIC peer transfer), installs them into a data root the user chooses, keeps them current from a background service (zyvnet, registered with zyvsc) and launches them. Also the peer transfer program zyv-varo and the core library libzyv_core.so with its C header.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-templates, qml6-module-qtquick-layouts, qml6-module-qtquick-window, qml6-module-qtqml-workerscript, fonts-noto-cjk, 7zip")
include(CPack)
