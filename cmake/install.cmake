# What `cmake --install build [--prefix DIR]` puts into the prefix:
#   lib/libVXN_DPP.so.1 (with the libVXN_DPP.so link), include/VXN_DPP.h with
#   the VXN_DPP_version.h it includes (made by the build),
#   bin/vxn-dpp, vxn-dpp-sim, vxn-logdump, vxn-fwpack,
#   lib/pkgconfig/vxn-dpp.pc and lib/cmake/VXN_DPP (find_package(VXN_DPP),
#   target VXN_DPP::VXN_DPP).
# The prefix may be chosen at install time: the installed programs find the
# library relative to themselves, and the pkg-config file computes its
# prefix from its own place.
include(CMakePackageConfigHelpers)

set(VXN_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VXN_DPP)

install(TARGETS VXN_DPP EXPORT VXN_DPPTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/library/include/VXN_DPP.h
              ${VXN_GENERATED_INCLUDE_DIR}/VXN_DPP_version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

file(RELATIVE_PATH vxn_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
foreach(tool vxn-dpp vxn-dpp-sim vxn-logdump vxn-fwpack)
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/${vxn_bin_to_lib}")
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()

install(EXPORT VXN_DPPTargets NAMESPACE VXN_DPP:: FILE VXN_DPPTargets.cmake
        DESTINATION ${VXN_CMAKE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/VXN_DPPConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/VXN_DPPConfig.cmake
                              INSTALL_DESTINATION ${VXN_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/VXN_DPPConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/VXN_DPPConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/VXN_DPPConfigVersion.cmake
        DESTINATION ${VXN_CMAKE_PACKAGE_DIR})

file(RELATIVE_PATH VXN_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" VXN_PC_TO_PREFIX "${VXN_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/vxn-dpp.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vxn-dpp.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vxn-dpp.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
