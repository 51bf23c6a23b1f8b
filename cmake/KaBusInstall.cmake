# Install rules: the library, its headers, the CMake package with kabus_add_module(), the
# pkg-config file and the tools. Every installed path is relative to the install prefix, so the
# tree can be installed with --prefix anywhere and moved afterwards.
include(CMakePackageConfigHelpers)

set(KABUS_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${KABUS_PACKAGE_NAME})

set(kabus_installed_targets kabus)
if(TARGET kabusdbus)
    list(APPEND kabus_installed_targets kabusdbus)
endif()
install(TARGETS ${kabus_installed_targets}
    EXPORT ${KABUS_PACKAGE_NAME}Targets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
)
# The bridge's headers come with the bridge only: without its library they would name an export
# header that is not there.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${KABUS_NAME}
    FILES_MATCHING PATTERN "*.h"
    PATTERN "kabusdbusbridge.h" EXCLUDE
    PATTERN "kabusdbus.h" EXCLUDE
)
install(FILES ${PROJECT_BINARY_DIR}/include/kabus_export.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${KABUS_NAME}
)
if(TARGET kabusdbus)
    install(FILES ${PROJECT_SOURCE_DIR}/include/kabusdbusbridge.h ${PROJECT_SOURCE_DIR}/include/kabusdbus.h
        ${PROJECT_BINARY_DIR}/include/kabusdbus_export.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${KABUS_NAME}
    )
    set(KABUS_HAS_DBUS ON)
else()
    set(KABUS_HAS_DBUS OFF)
endif()

install(EXPORT ${KABUS_PACKAGE_NAME}Targets
    NAMESPACE KaBus::
    DESTINATION ${KABUS_CMAKE_INSTALL_DIR}
)
# The installed package asks for at least the Qt it was built against: Qt keeps binary
# compatibility forwards only.
set(KABUS_QT_MIN_VERSION "${Qt${KABUS_QT_MAJOR_VERSION}Core_VERSION_MAJOR}.${Qt${KABUS_QT_MAJOR_VERSION}Core_VERSION_MINOR}")
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KaBusConfig.cmake.in
    ${PROJECT_BINARY_DIR}/${KABUS_PACKAGE_NAME}Config.cmake
    INSTALL_DESTINATION ${KABUS_CMAKE_INSTALL_DIR}
)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/${KABUS_PACKAGE_NAME}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion
)
install(FILES
    ${PROJECT_BINARY_DIR}/${KABUS_PACKAGE_NAME}Config.cmake
    ${PROJECT_BINARY_DIR}/${KABUS_PACKAGE_NAME}ConfigVersion.cmake
    ${CMAKE_CURRENT_LIST_DIR}/KaBusAddModule.cmake
    DESTINATION ${KABUS_CMAKE_INSTALL_DIR}
)

# pkg-config: the prefix is found from the .pc file's own place (${pcfiledir}), which both
# pkg-config and pkgconf understand, so the file stays right wherever the tree is installed.
function(kabus_pc_path var dir)
    if(IS_ABSOLUTE "${dir}")
        set(${var} "${dir}" PARENT_SCOPE)
    else()
        set(${var} "\${prefix}/${dir}" PARENT_SCOPE)
    endif()
endfunction()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(KABUS_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
    file(RELATIVE_PATH _kabus_pc_up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
    string(REGEX REPLACE "/$" "" _kabus_pc_up "${_kabus_pc_up}")
    set(KABUS_PC_PREFIX "\${pcfiledir}/${_kabus_pc_up}")
endif()
kabus_pc_path(KABUS_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
kabus_pc_path(KABUS_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/${KABUS_NAME}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kabus.pc.in ${PROJECT_BINARY_DIR}/${KABUS_NAME}.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/${KABUS_NAME}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(TARGET kabusdbus)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/kabus-dbus.pc.in ${PROJECT_BINARY_DIR}/${KABUS_DBUS_NAME}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${KABUS_DBUS_NAME}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

# Installed executables find the installed library from their own place, so that a tree installed
# under any prefix (or moved) runs without LD_LIBRARY_PATH: the run-time search path is the way
# from the binary directory to the library directory.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(KABUS_EXECUTABLE_RPATH "${CMAKE_INSTALL_FULL_LIBDIR}")
else()
    file(RELATIVE_PATH _kabus_bin_to_lib "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
    if(APPLE)
        set(KABUS_EXECUTABLE_RPATH "@loader_path")
    else()
        set(KABUS_EXECUTABLE_RPATH "$ORIGIN")
    endif()
    if(_kabus_bin_to_lib)
        string(APPEND KABUS_EXECUTABLE_RPATH "/${_kabus_bin_to_lib}")
    endif()
endif()

if(TARGET kabusctl)
    # Like the library, the Qt 5 build's tool gets its own name so that both builds install side
    # by side; each loads only modules built against its own Qt.
    if(KABUS_QT_MAJOR_VERSION EQUAL 5)
        set_target_properties(kabusctl PROPERTIES OUTPUT_NAME kabusctl-qt5)
    endif()
    if(NOT WIN32)
        set_target_properties(kabusctl PROPERTIES INSTALL_RPATH "${KABUS_EXECUTABLE_RPATH}")
    endif()
    install(TARGETS kabusctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
