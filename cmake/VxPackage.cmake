# Debian packages, one per install component (cmake/VxInstall.cmake):
#   libvxcommlib<soversion>  the shared libraries and the driver texts
#   libvxcommlib-widgets<soversion>  the Qt Widgets library, where it is built
#   libvxcommlib-dev         headers, link names, the CMake and pkg-config files
#   vxcommlib-tools          vxgsm and vxgsm-sim
#   vxgsm-gui                the desktop window, where it is built
#   vxgsmd                   the SMS gateway daemon and its system service
# Built by scripts/package in a tree configured for the /usr prefix.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vxcommlib)
set(CPACK_PACKAGE_VENDOR vxCommLib)
set(CPACK_PACKAGE_CONTACT "vxCommLib developers <vxcommlib@localhost>")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# Dependencies on system libraries come from what the binaries link; the
# libraries of this project are taken from the build tree and depended on
# through the component dependencies below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(vx_private_dirs "")
foreach(lib IN LISTS VX_LIBRARIES vxgateway)
  if(TARGET ${lib})
    get_target_property(dir ${lib} BINARY_DIR)
    list(APPEND vx_private_dirs ${dir})
  endif()
endforeach()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${vx_private_dirs})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)

set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvxcommlib${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "GSM phones and modems on a serial port - shared libraries\nThe AT command engine, the SMS codec, the GSM component, the serial port component and the simulated phone, with the built-in driver texts.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvxcommlib-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
# Programs that use the library run its waits on a Qt event loop of their own.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "qt6-base-dev (>= 6.4)")
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "GSM phones and modems on a serial port - development files\nHeaders under include/vxcommlib, the CMake package vxCommLib and a pkg-config module.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vxcommlib-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION comm)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "GSM phones and modems on a serial port - command-line tools\nvxgsm sends and reads messages, manages phone books and diagnoses a modem; vxgsm-sim is a GSM phone in software on a pseudo-terminal.")

if(TARGET vxwidgets)
  list(APPEND CPACK_COMPONENTS_ALL widgets)
  set(CPACK_DEBIAN_WIDGETS_PACKAGE_NAME libvxcommlib-widgets${PROJECT_VERSION_MAJOR})
  set(CPACK_COMPONENT_WIDGETS_DEPENDS runtime)
  list(APPEND CPACK_COMPONENT_DEV_DEPENDS widgets)
  set(CPACK_DEBIAN_WIDGETS_DESCRIPTION
    "GSM phones and modems on a serial port - Qt Widgets\nThe device drop-down list, the terminal edit and the port settings dialog.")
endif()

if(TARGET vxgsm-gui)
  list(APPEND CPACK_COMPONENTS_ALL gui)
  set(CPACK_DEBIAN_GUI_PACKAGE_NAME vxgsm-gui)
  set(CPACK_DEBIAN_GUI_PACKAGE_SECTION comm)
  set(CPACK_COMPONENT_GUI_DEPENDS runtime)
  if(TARGET vxwidgets)
    list(APPEND CPACK_COMPONENT_GUI_DEPENDS widgets)
  endif()
  set(CPACK_DEBIAN_GUI_DESCRIPTION
    "GSM phones and modems on a serial port - desktop window\nMessages, phone books, device status and a terminal for a phone or modem.")
endif()

if(TARGET vxgsmd)
  list(APPEND CPACK_COMPONENTS_ALL daemon)
  set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME vxgsmd)
  set(CPACK_DEBIAN_DAEMON_PACKAGE_SECTION comm)
  set(CPACK_COMPONENT_DAEMON_DEPENDS runtime)
  set(CPACK_DEBIAN_DAEMON_DESCRIPTION
    "GSM phones and modems on a serial port - SMS gateway daemon\nvxgsmd sends and receives SMS unattended on one or more modems and keeps every message in an SQLite database, never losing one nor sending one twice unasked; with a systemd service, vxgsmd.service.")
endif()

include(CPack)
