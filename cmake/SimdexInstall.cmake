# What `cmake --install` puts where, relative to the prefix:
#   ${BINDIR}/                simdex, simdex-register
#   ${LIBDIR}/simdex/         the modules SimdexDLL.so, VectorA.so, VectorB.so,
#                             SimdexVector.so, SimdexString.so, SimdexBits.so
#   ${LIBDIR}/                libsimdex_platform.a (the target Simdex::platform);
#                             libsimdex_api.a and the engine layers under it
#                             (the target Simdex::api)
#   ${INCLUDEDIR}/simdex/     simdex.h, the public API (#include <simdex/simdex.h>);
#                             SimdexDLL/ISimdex.h, platform/*.h and plugins/*/*.h
#                             (the plug-in kit), so a component client writes
#                             #include "SimdexDLL/ISimdex.h"
#   the interpreter's site directory under the prefix: the Python package
#                             simdex (python/CMakeLists.txt)
#   ${LIBDIR}/cmake/Simdex/   the package: find_package(Simdex CONFIG)
#   ${DATADIR}/simdex/data/   the sample data with its provenance
#   ${LIBDIR}/debug/          the debug information of the programs and
#                             modules, split off so that they install small
#                             (SIMDEX_INSTALL_SPLIT_DEBUG, on by default;
#                             `cmake --install --strip` drops it instead)
# Included before the subdirectories: tools/simdex compiles the module
# directory into the command. simdex_install(), called once every target
# exists, adds the rules.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(SIMDEX_INSTALL_MODULEDIR ${CMAKE_INSTALL_LIBDIR}/simdex)
set(SIMDEX_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/simdex)
set(SIMDEX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Simdex)
set(SIMDEX_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/simdex/data)
option(SIMDEX_INSTALL_SPLIT_DEBUG
       "Install programs and modules without their debug information, kept in lib/debug" ON)

function(simdex_install)
  install(TARGETS simdex simdex-register RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS SimdexDLL VectorA VectorB SimdexVector SimdexString SimdexBits LIBRARY DESTINATION ${SIMDEX_INSTALL_MODULEDIR})

  set_target_properties(simdex_platform PROPERTIES EXPORT_NAME platform)
  install(TARGETS simdex_platform EXPORT SimdexTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          INCLUDES DESTINATION ${SIMDEX_INSTALL_INCLUDEDIR})
  # Every platform header: the public ones include most of the others, and
  # the library they describe is installed whole.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/ DESTINATION ${SIMDEX_INSTALL_INCLUDEDIR}/platform
          FILES_MATCHING PATTERN "*.h" PATTERN "*_test.h" EXCLUDE)
  install(FILES ${PROJECT_SOURCE_DIR}/SimdexDLL/ISimdex.h
          DESTINATION ${SIMDEX_INSTALL_INCLUDEDIR}/SimdexDLL)
  # The plug-in kit (docs/plugins.md) and the class layouts of the shipped
  # families, for clients that build their objects' byte forms.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/plugins/ DESTINATION ${SIMDEX_INSTALL_INCLUDEDIR}/plugins
          FILES_MATCHING PATTERN "*.h" PATTERN "*_test.h" EXCLUDE)

  # The API is static: the engine layers it links privately come along.
  set_target_properties(simdex_api PROPERTIES EXPORT_NAME api)
  foreach(layer mtrees gist proximity)
    set_target_properties(simdex_${layer} PROPERTIES EXPORT_NAME ${layer})
  endforeach()
  install(TARGETS simdex_api simdex_mtrees simdex_gist simdex_proximity EXPORT SimdexTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/include/simdex/simdex.h
          DESTINATION ${SIMDEX_INSTALL_INCLUDEDIR})

  install(EXPORT SimdexTargets NAMESPACE Simdex:: DESTINATION ${SIMDEX_INSTALL_CMAKEDIR})
  set(SIMDEX_INSTALL_EXECUTABLE ${CMAKE_INSTALL_BINDIR}/simdex)
  set(SIMDEX_INSTALL_REGISTER_EXECUTABLE ${CMAKE_INSTALL_BINDIR}/simdex-register)
  configure_package_config_file(
    ${PROJECT_SOURCE_DIR}/cmake/SimdexConfig.cmake.in
    ${PROJECT_BINARY_DIR}/SimdexConfig.cmake
    INSTALL_DESTINATION ${SIMDEX_INSTALL_CMAKEDIR}
    PATH_VARS SIMDEX_INSTALL_INCLUDEDIR SIMDEX_INSTALL_MODULEDIR SIMDEX_INSTALL_DATADIR
              SIMDEX_INSTALL_EXECUTABLE SIMDEX_INSTALL_REGISTER_EXECUTABLE)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/SimdexConfigVersion.cmake
                                   COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/SimdexConfig.cmake
                ${PROJECT_BINARY_DIR}/SimdexConfigVersion.cmake
          DESTINATION ${SIMDEX_INSTALL_CMAKEDIR})

  install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/ DESTINATION ${SIMDEX_INSTALL_DATADIR})

  if(SIMDEX_INSTALL_SPLIT_DEBUG AND CMAKE_OBJCOPY)
    set(binaries
        ${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:simdex>
        ${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:simdex-register>
        ${SIMDEX_INSTALL_MODULEDIR}/$<TARGET_FILE_NAME:SimdexDLL>
        ${SIMDEX_INSTALL_MODULEDIR}/$<TARGET_FILE_NAME:VectorA>
        ${SIMDEX_INSTALL_MODULEDIR}/$<TARGET_FILE_NAME:VectorB>)
    # After the files above are installed; skipped by --strip, which leaves
    # no debug information to split.
    install(CODE "
      if(NOT CMAKE_INSTALL_DO_STRIP)
        set(OBJCOPY \"${CMAKE_OBJCOPY}\")
        set(PREFIX \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
        set(DEBUG_DIR \"${CMAKE_INSTALL_LIBDIR}/debug\")
        set(FILES \"${binaries}\")
        include(\"${PROJECT_SOURCE_DIR}/cmake/SplitDebugInfo.cmake\")
      endif()")
  endif()
endfunction()
