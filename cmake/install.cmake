# Installation layout and the Debian packages:
#   kvx-updater      the updater and update-progress (component "updater");
#   kvx-patch-tools  mkpatch, zeto-cksum and zetosim for the hosts that build
#                    and try patches (component "tools").
# Both are built by "cpack -G DEB" in a build directory; the binaries are
# stripped, the man pages compressed, and each package has its copyright file
# and changelog. "cmake --install build --strip" installs the same files.

# Installing (and packaging) takes the programs as built; it does not rebuild
# the whole tree with its tests first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(ZETO_VERSION 1.0.0)
set(ZETO_UPDATER_PACKAGE kvx-updater)
set(ZETO_MAINTAINER "KVX update team <updater@kvx.invalid>")

install(TARGETS updater RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT updater)
install(TARGETS update-progress RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT updater)
install(TARGETS mkpatch zeto-cksum zetosim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
install(TARGETS zsim_preload LIBRARY DESTINATION ${ZETO_PRIVATE_LIBDIR} COMPONENT tools)

# Man pages, compressed as Debian wants them (gzip -9, no name or time
# stamp, so that every build gives the same bytes). mkpatch.1 and zetosim.1
# are installed once they are written.
set(zeto_man_pages)
foreach(page updater.8:updater update-progress.1:updater zeto-cksum.1:tools mkpatch.1:tools zetosim.1:tools)
  string(REPLACE ":" ";" parts ${page})
  list(GET parts 0 name)
  list(GET parts 1 component)
  set(src ${PROJECT_SOURCE_DIR}/docs/man/${name})
  if(NOT EXISTS ${src})
    continue()
  endif()
  string(REGEX REPLACE ".*\\." "" section ${name})
  set(gz ${CMAKE_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${gz}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                     COMMAND gzip -9nc ${src} > ${gz}
                     DEPENDS ${src} VERBATIM)
  list(APPEND zeto_man_pages ${gz})
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()

# Each package's copyright file and changelog (Debian's format, compressed).
foreach(component updater tools)
  if(component STREQUAL "updater")
    set(package ${ZETO_UPDATER_PACKAGE})
  else()
    set(package ${ZETO_TOOLS_PACKAGE})
  endif()
  set(dir ${CMAKE_BINARY_DIR}/doc/${package})
  set(ZETO_DEB_PACKAGE ${package})
  configure_file(${PROJECT_SOURCE_DIR}/docs/debian/changelog.in ${dir}/changelog @ONLY)
  add_custom_command(OUTPUT ${dir}/changelog.gz
                     COMMAND gzip -9nc ${dir}/changelog > ${dir}/changelog.gz
                     DEPENDS ${dir}/changelog VERBATIM)
  list(APPEND zeto_man_pages ${dir}/changelog.gz)
  install(FILES ${dir}/changelog.gz ${PROJECT_SOURCE_DIR}/docs/debian/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
add_custom_target(zeto_package_docs ALL DEPENDS ${zeto_man_pages})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ZETO_UPDATER_PACKAGE})
set(CPACK_PACKAGE_VERSION ${ZETO_VERSION})
set(CPACK_PACKAGE_CONTACT ${ZETO_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL updater tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_UPDATER_PACKAGE_NAME ${ZETO_UPDATER_PACKAGE})
set(CPACK_DEBIAN_UPDATER_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_UPDATER_DESCRIPTION "applies operating-system update patches on KVX appliances
The updater is run as root from an unpacked update patch on a KVX network
storage appliance. It checks that the patch may be applied (version records,
upgrade path, model, free space), replaces the boot images under the boot
lock with verification against the checksum manifest and a rollback, upgrades
the factory partition and the BIOS when needed, and stages the system archive
for the next boot. Its progress is written to /tmp/update.progress.

update-progress follows that file and shows the phase, the percentage and the
outcome of an update, as a bar or as JSON lines.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${ZETO_TOOLS_PACKAGE})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${ZETO_UPDATER_PACKAGE} (= ${ZETO_VERSION}), binutils, xz-utils, e2fsprogs, fdisk, mount")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "builds and tries KVX update patches on a build host
These are the tools of the hosts that build update patches for KVX network
storage appliances:
 * mkpatch builds a patch directory from boot images, version values and a
   system tree (packed with xz on every core), with the updater and the
   checksum manifest, and checks a patch the way the updater will;
 * zeto-cksum prints the CRC-32 of ISO/IEC 8802-3 of files, as the
   appliance's cksum -o 3 does;
 * zetosim builds a throwaway simulated appliance in namespaces, with loop
   devices for its boot partitions, and runs the real updater in it.

mkpatch and zetosim take the updater of the kvx-updater package.")

include(CPack)

if(ZETO_TESTS AND NOT ZETO_SANITIZE)
  add_test(NAME DebianPackage.LintianCleanInstallsAndRemovesCleanly
           COMMAND bash ${PROJECT_SOURCE_DIR}/tools/package_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(DebianPackage.LintianCleanInstallsAndRemovesCleanly PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
endif()
