include(CMakePackageConfigHelpers)

install(TARGETS nurvel EXPORT nurvel_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/nurvel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(nurvel_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/nurvel)
install(EXPORT nurvel_targets NAMESPACE nurvel:: FILE nurvel-targets.cmake
  DESTINATION ${nurvel_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/nurvel-config.cmake.in
  ${PROJECT_BINARY_DIR}/nurvel-config.cmake INSTALL_DESTINATION ${nurvel_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/nurvel-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/nurvel-config.cmake ${PROJECT_BINARY_DIR}/nurvel-config-version.cmake
  DESTINATION ${nurvel_cmake_dir})

# The prefix is found from the .pc file's own place, so the package can move.
file(RELATIVE_PATH nurvel_pc_prefix /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
configure_file(${PROJECT_SOURCE_DIR}/cmake/nurvel.pc.in ${PROJECT_BINARY_DIR}/nurvel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/nurvel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
