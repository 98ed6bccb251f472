# What `cmake --install` puts in the prefix: the libraries a program links to drive a device
# (kiv_package, kiv_driver, kiv_runtime, kiv_pool and the static libraries beneath them, and all of them
# as one shared library, libkiv.so, with its versioned names), their public headers and
# kiv/version.hpp, the emulated device library, the kiv program with the emulated device's preload
# library, a CMake package (find_package(kiv CONFIG)) and a pkg-config file. Other folders
# (python/) add their own install() lines with the GNUInstallDirs destinations.
include(CMakePackageConfigHelpers)

set(KIV_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kiv)

# Installed targets are known as kiv::<name>; every one asks its users for C++23.
set(KIV_EXPORTED_TARGETS
  kiv_base kiv_log kiv_capnp kiv_package_schema kiv_package kiv_driver kiv_runtime kiv_pool
  kiv_emulator)
foreach(target IN LISTS KIV_EXPORTED_TARGETS)
  string(REGEX REPLACE "^kiv_" "" name ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})
endforeach()
foreach(target kiv_base kiv_log kiv_package kiv_driver kiv_runtime kiv_pool kiv_emulator)
  target_compile_features(${target} PUBLIC cxx_std_23)
endforeach()

install(TARGETS ${KIV_EXPORTED_TARGETS} kiv_shared
  EXPORT kivTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Public headers only: the implementation headers stay under each library's src/.
foreach(library base log package driver runtime pool emulator)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${library}/include/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    FILES_MATCHING PATTERN "*.hpp")
endforeach()
install(FILES ${KIV_GENERATED_INCLUDE_DIR}/kiv/version.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kiv)

# kiv emulate finds the preload library through this path, relative to the program's own.
install(TARGETS kiv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${KIV_BASH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME kiv)
install(FILES ${KIV_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(TARGETS kiv_emulator_preload LIBRARY DESTINATION ${KIV_PRELOAD_INSTALL_DIR})

install(EXPORT kivTargets NAMESPACE kiv:: DESTINATION ${KIV_CMAKE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kivConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kivConfig.cmake
  INSTALL_DESTINATION ${KIV_CMAKE_PACKAGE_DIR})
# find_package(kiv X.Y CONFIG): until 1.0, only the same minor version is compatible.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kivConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kivConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/kivConfigVersion.cmake
        DESTINATION ${KIV_CMAKE_PACKAGE_DIR})

file(RELATIVE_PATH KIV_PKGCONFIG_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig
     ${CMAKE_INSTALL_PREFIX})
# kiv: the static libraries; kiv-shared: libkiv.so.
foreach(pc kiv kiv-shared)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
