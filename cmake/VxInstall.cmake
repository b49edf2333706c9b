# What `cmake --install` puts under the prefix: the libraries, their public
# headers (include/vxcommlib/<folder>/, included with include/ on the path), the programs, the driver texts, the
# CMake package vxCommLib (targets vxCommLib::<name>, e.g. vxCommLib::gsm) and
# a pkg-config file. Included last by the root CMakeLists, so that it sees every
# target the build defines; a part that is not built here is left out.
#
# Install components, which the Debian packages follow: runtime (shared
# libraries and driver texts), widgets (the Qt Widgets library), dev (headers,
# link names, static archives, the CMake and pkg-config files), tools (vxgsm,
# vxgsm-sim), gui (vxgsm-gui) and daemon (vxgsmd with its library, system
# service, manual pages, completion and example configuration).

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VX_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/vxcommlib)
set(VX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vxCommLib)


# Installed programs and libraries find the libraries beside them wherever the
# prefix is; under a system prefix the loader finds them anyway.
list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" vx_system_libdir)
if(vx_system_libdir EQUAL -1)
  file(RELATIVE_PATH vx_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set(VX_PROGRAM_RPATH "$ORIGIN/${vx_bin_to_lib}")
  set(VX_LIBRARY_RPATH "$ORIGIN")
endif()

set(vx_installed_libs "")
set(vx_components "")
foreach(lib IN LISTS VX_LIBRARIES)
  if(NOT TARGET ${lib})
    continue()
  endif()
  list(APPEND vx_installed_libs ${lib})
  string(REGEX REPLACE "^vx" "" export_name ${lib})
  list(APPEND vx_components ${export_name})
  set_target_properties(${lib} PROPERTIES EXPORT_NAME ${export_name})
  # Only a library that loads others of the project needs to find them.
  get_target_property(deps ${lib} LINK_LIBRARIES)
  foreach(dep IN LISTS deps)
    if(dep IN_LIST VX_LIBRARIES)
      set_target_properties(${lib} PROPERTIES INSTALL_RPATH "${VX_LIBRARY_RPATH}")
    endif()
  endforeach()
endforeach()

# A static GSM library carries its driver texts in an archive of their own,
# which its users then link too.
set(vx_embedded "")
if(TARGET vxgsm_drivers AND NOT BUILD_SHARED_LIBS)
  set(vx_embedded vxgsm_drivers)
endif()

# The widgets come apart from the rest, so that programs without a window do
# not need Qt Widgets.
foreach(lib IN LISTS vx_installed_libs vx_embedded)
  set(component runtime)
  if(lib STREQUAL "vxwidgets")
    set(component widgets)
  endif()
  install(TARGETS ${lib} EXPORT vxCommLibTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${component} NAMELINK_COMPONENT dev
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
endforeach()

# The public headers as vx_library_headers() recorded them; private ones never.
get_property(vx_public_headers GLOBAL PROPERTY VX_PUBLIC_HEADERS)
list(REMOVE_DUPLICATES vx_public_headers)
foreach(header IN LISTS vx_public_headers)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${VX_INSTALL_INCLUDEDIR}/${folder}
    COMPONENT dev)
endforeach()

# The programs; the window only where it is built.
foreach(program vxgsm-cli vxgsm-sim)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "${VX_PROGRAM_RPATH}")
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()
# Their manual pages and the tool's bash completion.
install(FILES ${PROJECT_SOURCE_DIR}/man/vxgsm.1 ${PROJECT_SOURCE_DIR}/man/vxgsm-sim.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/completions/vxgsm
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tools)
if(TARGET vxgsm-gui)
  install(FILES ${PROJECT_SOURCE_DIR}/man/vxgsm-gui.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT gui)
  set_target_properties(vxgsm-gui PROPERTIES INSTALL_RPATH "${VX_PROGRAM_RPATH}")
  install(TARGETS vxgsm-gui RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT gui)
  install(FILES ${PROJECT_SOURCE_DIR}/app/vxgsm-gui.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT gui)
  install(FILES ${PROJECT_SOURCE_DIR}/app/vxgsm-gui.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT gui)
endif()

# The gateway daemon. Its library is the daemon's own so far: it comes with it,
# not with the runtime libraries, which then need no SQLite.
if(TARGET vxgsmd)
  get_target_property(vx_gateway_type vxgateway TYPE)
  if(vx_gateway_type STREQUAL "SHARED_LIBRARY")
    set_target_properties(vxgateway PROPERTIES VERSION ${PROJECT_VERSION}
      SOVERSION ${PROJECT_VERSION_MAJOR} INSTALL_RPATH "${VX_LIBRARY_RPATH}")
    install(TARGETS vxgateway LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT daemon
      NAMELINK_SKIP)
  endif()
  set_target_properties(vxgsmd PROPERTIES INSTALL_RPATH "${VX_PROGRAM_RPATH}")
  install(TARGETS vxgsmd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT daemon)
  set(VX_VXGSMD_PATH ${CMAKE_INSTALL_FULL_BINDIR}/vxgsmd)
  configure_file(${PROJECT_SOURCE_DIR}/gateway/vxgsmd.service.in ${PROJECT_BINARY_DIR}/vxgsmd.service
    @ONLY)
  # Under the prefix, where systemd looks for units of /usr and /usr/local alike.
  install(FILES ${PROJECT_BINARY_DIR}/vxgsmd.service DESTINATION lib/systemd/system
    COMPONENT daemon)
  install(FILES ${PROJECT_SOURCE_DIR}/man/vxgsmd.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
    COMPONENT daemon)
  install(FILES ${PROJECT_SOURCE_DIR}/man/vxgsmd.conf.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5
    COMPONENT daemon)
  install(FILES ${PROJECT_SOURCE_DIR}/completions/vxgsmd
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT daemon)
  install(FILES ${PROJECT_SOURCE_DIR}/gateway/vxgsmd.conf.example
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vxgsmd COMPONENT daemon)
endif()

# The driver texts are compiled into the library; the files are there to read
# and to start a driver of one's own from.
file(GLOB vx_driver_texts ${PROJECT_SOURCE_DIR}/drivers/*.inf)
install(FILES ${vx_driver_texts} DESTINATION ${CMAKE_INSTALL_DATADIR}/vxcommlib/drivers
  COMPONENT runtime)

# The CMake package.
install(EXPORT vxCommLibTargets NAMESPACE vxCommLib:: DESTINATION ${VX_INSTALL_CMAKEDIR}
  COMPONENT dev)
set(VX_PACKAGE_COMPONENTS ${vx_components})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vxCommLibConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vxCommLibConfig.cmake INSTALL_DESTINATION ${VX_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vxCommLibConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vxCommLibConfig.cmake
  ${PROJECT_BINARY_DIR}/vxCommLibConfigVersion.cmake DESTINATION ${VX_INSTALL_CMAKEDIR}
  COMPONENT dev)

# pkg-config: one module for the non-graphical libraries, relocatable with the prefix.
set(vx_pc_libs "")
set(vx_pc_cflags "")
foreach(lib IN LISTS vx_installed_libs)
  if(NOT lib STREQUAL "vxwidgets")
    list(PREPEND vx_pc_libs "-l${lib}")
  endif()
endforeach()
list(APPEND vx_pc_cflags "-I\${includedir}")
# A static GSM library needs all of its driver-text archive, which nothing references.
if(vx_embedded)
  list(FIND vx_pc_libs "-lvxgsm" at)
  math(EXPR at "${at} + 1")
  list(INSERT vx_pc_libs ${at} "-Wl,--whole-archive -lvxgsm_drivers -Wl,--no-whole-archive")
endif()
list(JOIN vx_pc_libs " " VX_PC_LIBS)
list(JOIN vx_pc_cflags " " VX_PC_CFLAGS)
file(RELATIVE_PATH VX_PC_PREFIX_FROM_PCFILEDIR
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" VX_PC_PREFIX_FROM_PCFILEDIR "${VX_PC_PREFIX_FROM_PCFILEDIR}")
set(VX_PC_PRIVATE "")
if(NOT BUILD_SHARED_LIBS)
  set(VX_PC_PRIVATE "Requires.private: Qt6Core libudev")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/vxcommlib.pc.in ${PROJECT_BINARY_DIR}/vxcommlib.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vxcommlib.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT dev)
