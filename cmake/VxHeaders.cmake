# Where headers are found. A library's public headers are included as
# <vxcommlib/<folder>/<name>.h>, inside the tree as by integrators: in the
# build tree through links under ${VX_INCLUDE_ROOT}, once installed from
# include/. Private headers (<name>_p.h) get no link and are never installed,
# so they are reached only from their own folder, or by the project's tests,
# benchmarks, fuzzers and programs that ask for them with vx_private_headers().

set(VX_INCLUDE_ROOT ${PROJECT_BINARY_DIR}/include)
# Links of headers renamed or removed since the last configuration go too.
file(REMOVE_RECURSE ${VX_INCLUDE_ROOT}/vxcommlib)

# The public headers of the current folder belong to `target`: they are linked
# into the include root and recorded for installation, and the folder itself
# stays on the target's private include path only.
function(vx_library_headers target)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
    ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(FILTER headers EXCLUDE REGEX "_p\\.h$")
  file(MAKE_DIRECTORY ${VX_INCLUDE_ROOT}/vxcommlib/${folder})
  foreach(header IN LISTS headers)
    get_filename_component(name ${header} NAME)
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${header} ${VX_INCLUDE_ROOT}/vxcommlib/${folder}/${name}
      SYMBOLIC)
  endforeach()
  set_property(GLOBAL APPEND PROPERTY VX_PUBLIC_HEADERS ${headers})
  include(GNUInstallDirs)
  target_include_directories(${target}
    PUBLIC $<BUILD_INTERFACE:${VX_INCLUDE_ROOT}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# The project's own tests, benchmarks, fuzzers and programs may include a
# private header by its path in the tree: "gsm/vxgsm_p.h".
function(vx_private_headers target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()
