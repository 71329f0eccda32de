# The Debian package: `make deb` (cpack -G DEB in the build directory).
# One package holding the library, the command, the header, pkg-config and
# CMake files and the manual page, installed under /usr. Its dependencies
# come from dpkg-shlibdeps (dpkg-dev), which reads the ELF files (`file`).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pixmill)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "still-image conversion library and command")
set(CPACK_PACKAGE_CONTACT "pixmill developers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Converts still images between file formats through one shared
 library with seven C functions (libpixmill.so.1) and the pixmill command.")
include(CPack)
