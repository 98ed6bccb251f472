# libkiv.so: kiv_package, kiv_driver, kiv_runtime and kiv_pool (with kiv_log and kiv_base beneath
# them) as one shared library, beside the static ones, for programs that want the stack shared
# between them or upgraded in place. One library and not one per layer: the layers share the
# log sink and their small building blocks, which would otherwise exist once per library.
# Built from the static libraries' objects (all compiled position-independent), so nothing is
# compiled twice. Those objects are compiled with hidden visibility and the installed headers
# mark their declarations KIV_EXPORT, so it exports exactly what they declare; the version
# script keeps the standard library's template instantiations and everything linked in hidden.
set(KIV_SHARED_LIBRARY_PARTS
    kiv_base kiv_log kiv_package_schema kiv_package kiv_driver kiv_runtime kiv_pool)
set_target_properties(${KIV_SHARED_LIBRARY_PARTS} PROPERTIES
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
add_library(kiv_shared SHARED
  $<TARGET_OBJECTS:kiv_base>
  $<TARGET_OBJECTS:kiv_log>
  $<TARGET_OBJECTS:kiv_package_schema>
  $<TARGET_OBJECTS:kiv_package>
  $<TARGET_OBJECTS:kiv_driver>
  $<TARGET_OBJECTS:kiv_runtime>
  $<TARGET_OBJECTS:kiv_pool>
)
add_library(kiv::kiv ALIAS kiv_shared)
# Until 1.0 a minor version may change the interface, so the SONAME carries MAJOR.MINOR.
set_target_properties(kiv_shared PROPERTIES
  OUTPUT_NAME kiv
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
  EXPORT_NAME kiv
  LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/libkiv.map)
target_link_options(kiv_shared PRIVATE
  -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/libkiv.map)
foreach(library kiv_base kiv_package kiv_driver kiv_runtime kiv_pool)
  target_include_directories(kiv_shared PUBLIC
    $<BUILD_INTERFACE:$<TARGET_PROPERTY:${library},INTERFACE_INCLUDE_DIRECTORIES>>)
endforeach()
target_include_directories(kiv_shared PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(kiv_shared PUBLIC cxx_std_23)
target_link_libraries(kiv_shared PUBLIC fmt::fmt
                                 PRIVATE CapnProto::capnp PkgConfig::LIBELF
                                         nlohmann_json::nlohmann_json)

# The exported names, compared with the committed list (g++ without sanitizers, the build the
# list is written from: other compilers and instrumented builds may emit other inline copies).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT KIV_SANITIZE AND NOT KIV_FUZZ)
  add_test(NAME shared_library.exported_names
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/exported-names $<TARGET_FILE:kiv_shared>
            --check ${CMAKE_CURRENT_LIST_DIR}/libkiv.exports)
endif()
