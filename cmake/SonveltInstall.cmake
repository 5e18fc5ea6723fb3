# `cmake --install <build> --prefix <prefix>` lays out a working product:
#   bin/sonvelt-play                       the player (RUNPATH $ORIGIN/../lib)
#   lib/sonvelt.so                         the plug-in module (RUNPATH $ORIGIN)
#   lib/libsonvelt_platform.so             the platform library (RUNPATH $ORIGIN)
#   lib/libQAV_Logging.so                  the logging library, found through the platform's RUNPATH
#   lib/libqav_framework.a, include/sonvelt/framework/*.h   for host developers
#   lib/cmake/Sonvelt/                     find_package(Sonvelt): Sonvelt::framework, SONVELT_PLUGIN
#   lib/pkgconfig/sonvelt.pc               the same for pkg-config
# Libraries go to lib/ under every prefix: the player looks for the module in
# ../lib beside itself, and the RUNPATHs above are relative.
include(CMakePackageConfigHelpers)
# A sanitizer build installs sanitized code: programs that link its static library need
# the sanitizer's run time too.
set(SONVELT_CONSUMER_LINK_OPTIONS "")
if(SONVELT_SANITIZER STREQUAL "address")
  set(SONVELT_CONSUMER_LINK_OPTIONS "-fsanitize=address,undefined")
elseif(SONVELT_SANITIZER STREQUAL "thread")
  set(SONVELT_CONSUMER_LINK_OPTIONS "-fsanitize=thread")
endif()
set(SONVELT_INSTALL_LIBDIR lib)
set(SONVELT_INSTALL_INCLUDEDIR include/sonvelt)
set(SONVELT_INSTALL_CMAKEDIR ${SONVELT_INSTALL_LIBDIR}/cmake/Sonvelt)

# The build tree has the same bin/ and lib/ layout, so the product carries its
# relative install RUNPATHs from the start: nothing is rewritten at install and no
# binary names a folder of the machine that built it.
set(SONVELT_PRODUCT_TARGETS sonvelt sonvelt_platform QAV_Logging)
if(TARGET sonvelt-play)
  list(APPEND SONVELT_PRODUCT_TARGETS sonvelt-play)
endif()
set_target_properties(${SONVELT_PRODUCT_TARGETS} PROPERTIES BUILD_WITH_INSTALL_RPATH ON)

install(TARGETS sonvelt LIBRARY DESTINATION ${SONVELT_INSTALL_LIBDIR})
install(TARGETS sonvelt_platform QAV_Logging LIBRARY DESTINATION ${SONVELT_INSTALL_LIBDIR})
install(TARGETS qav_framework ARCHIVE DESTINATION ${SONVELT_INSTALL_LIBDIR})
if(TARGET sonvelt-play)
  install(TARGETS sonvelt-play RUNTIME DESTINATION bin)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/framework/ DESTINATION ${SONVELT_INSTALL_INCLUDEDIR}/framework
        FILES_MATCHING PATTERN "*.h")

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/SonveltConfig.cmake.in
  ${CMAKE_BINARY_DIR}/install/SonveltConfig.cmake
  INSTALL_DESTINATION ${SONVELT_INSTALL_CMAKEDIR}
  PATH_VARS SONVELT_INSTALL_LIBDIR SONVELT_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/SonveltConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/install/SonveltConfig.cmake ${CMAKE_BINARY_DIR}/install/SonveltConfigVersion.cmake
        DESTINATION ${SONVELT_INSTALL_CMAKEDIR})

# @ONLY: the ${...} in the file are pkg-config's own variables.
configure_file(${CMAKE_CURRENT_LIST_DIR}/sonvelt.pc.in ${CMAKE_BINARY_DIR}/install/sonvelt.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/install/sonvelt.pc DESTINATION ${SONVELT_INSTALL_LIBDIR}/pkgconfig)
