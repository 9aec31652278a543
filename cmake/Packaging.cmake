# cpack -G DEB: two packages. "varnel" holds libvarnel.so and the programs, its Depends
# found by dpkg-shlibdeps; "libvarnel-dev" holds what building against it needs.
set(CPACK_PACKAGE_NAME varnel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Varnel bus client on Fast DDS, the test node test-main and its tools")
set(CPACK_PACKAGE_CONTACT "Varnel developers <varnel@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Runtime)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "libvarnel.so and the programs: test-main, test-services, bus-monitor and the other tools.")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "Development files: Varnel.h, the wire type's IDL, the CMake package (find_package(varnel)) and varnel.pc.")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME varnel)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
# A shlibs file, so that what is built against libvarnel.so gets its Depends on "varnel".
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvarnel-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The CMake package finds Fast DDS's own CMake packages (find_dependency).
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libfastrtps-dev, libfastcdr-dev")
include(CPack)
