# Installation layout and the Debian package.
include(GNUInstallDirs)
# Installing (and packaging) takes the programs as built; it does not rebuild
# the whole tree with its tests first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

install(TARGETS updater RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS update-progress RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/updater.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/update-progress.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kvx-updater)
set(CPACK_PACKAGE_VERSION 1.0.0)
set(CPACK_PACKAGE_CONTACT "KVX update team <updater@kvx.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "applies operating-system update patches on KVX appliances")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)

if(ZETO_TESTS)
  add_test(NAME DebianPackage.InstallsAndRemovesCleanly
           COMMAND bash ${PROJECT_SOURCE_DIR}/tools/package_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(DebianPackage.InstallsAndRemovesCleanly PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
endif()
