# cmake -P driver of the packaging test; tests/packaging/CMakeLists.txt passes the variables.
cmake_minimum_required(VERSION 3.16)

foreach(var KABUS_SOURCE_DIR KABUS_BINARY_DIR WORK_DIR KABUS_QT_MAJOR_VERSION KABUS_NAME KABUS_PACKAGE_NAME
            KABUS_VERSION KABUS_SOVERSION INSTALL_LIBDIR INSTALL_BINDIR INSTALL_INCLUDEDIR GENERATOR CXX_COMPILER)
    if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
        message(FATAL_ERROR "RunConsumers.cmake needs -D${var}=...")
    endif()
endforeach()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# run(<what> <command>...): runs the command, stops the test with its output when it fails.
function(run what)
    execute_process(COMMAND ${ARGN}
        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${what} failed (${result}):\n${output}")
    endif()
    set(run_output "${output}" PARENT_SCOPE)
endfunction()

set(config_args)
if(CONFIG)
    set(config_args --config ${CONFIG})
endif()
run("installing into ${prefix}" ${CMAKE_COMMAND} --install ${KABUS_BINARY_DIR} --prefix ${prefix} ${config_args})

# What a user of either build finds after the install.
set(pkgdir ${INSTALL_LIBDIR}/cmake/${KABUS_PACKAGE_NAME})
set(expected
    ${INSTALL_INCLUDEDIR}/${KABUS_NAME}/kabus_export.h
    ${INSTALL_INCLUDEDIR}/${KABUS_NAME}/kabusinterface.h
    ${INSTALL_INCLUDEDIR}/${KABUS_NAME}/kabusinterfaceadaptor.h
    ${INSTALL_INCLUDEDIR}/${KABUS_NAME}/kabusserver.h
    ${INSTALL_INCLUDEDIR}/${KABUS_NAME}/kabusservice.h
    ${INSTALL_INCLUDEDIR}/${KABUS_NAME}/kabusserviceplugin.h
    ${INSTALL_LIBDIR}/lib${KABUS_NAME}.so
    ${INSTALL_LIBDIR}/lib${KABUS_NAME}.so.${KABUS_SOVERSION}
    ${INSTALL_LIBDIR}/lib${KABUS_NAME}.so.${KABUS_VERSION}
    ${INSTALL_LIBDIR}/pkgconfig/${KABUS_NAME}.pc
    ${pkgdir}/${KABUS_PACKAGE_NAME}Config.cmake
    ${pkgdir}/${KABUS_PACKAGE_NAME}ConfigVersion.cmake
    ${pkgdir}/${KABUS_PACKAGE_NAME}Targets.cmake
    ${pkgdir}/KaBusAddModule.cmake
)
if(KABUSCTL_NAME)
    list(APPEND expected ${INSTALL_BINDIR}/${KABUSCTL_NAME})
endif()
if(KABUS_DBUS_NAME)
    list(APPEND expected
        ${INSTALL_INCLUDEDIR}/${KABUS_NAME}/kabusdbusbridge.h
        ${INSTALL_INCLUDEDIR}/${KABUS_NAME}/kabusdbus.h
        ${INSTALL_INCLUDEDIR}/${KABUS_NAME}/kabusdbus_export.h
        ${INSTALL_LIBDIR}/lib${KABUS_DBUS_NAME}.so
        ${INSTALL_LIBDIR}/lib${KABUS_DBUS_NAME}.so.${KABUS_SOVERSION}
        ${INSTALL_LIBDIR}/pkgconfig/${KABUS_DBUS_NAME}.pc)
    set(expect_dbus ON)
else()
    set(expect_dbus OFF)
endif()
if(KABUS_QML_DIR)
    list(APPEND expected ${KABUS_QML_DIR}/KaBus/qmldir ${KABUS_QML_DIR}/KaBus/${KABUS_QML_PLUGIN})
endif()
set(missing)
foreach(file IN LISTS expected)
    if(NOT EXISTS ${prefix}/${file})
        list(APPEND missing ${file})
    endif()
endforeach()
if(missing)
    message(FATAL_ERROR "not installed: ${missing}")
endif()

# Nothing installed may point back into the source or build tree; such a package only works on
# the machine that built it. Debug information in the binaries names the sources legitimately,
# so binaries are checked for their run-time search path only.
set(tree_paths ${KABUS_SOURCE_DIR} ${KABUS_BINARY_DIR})
foreach(path ${KABUS_SOURCE_DIR} ${KABUS_BINARY_DIR})
    get_filename_component(real ${path} REALPATH)
    list(APPEND tree_paths ${real})
endforeach()
list(REMOVE_DUPLICATES tree_paths)
find_program(READELF readelf)
file(GLOB_RECURSE installed LIST_DIRECTORIES false ${prefix}/*)
set(leaks)
foreach(file IN LISTS installed)
    if(IS_SYMLINK ${file})
        continue()
    endif()
    file(READ ${file} magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
        if(NOT READELF)
            continue()
        endif()
        execute_process(COMMAND ${READELF} -d ${file} OUTPUT_VARIABLE content ERROR_QUIET)
    else()
        file(READ ${file} content)
    endif()
    foreach(path IN LISTS tree_paths)
        string(FIND "${content}" "${path}" at)
        if(NOT at EQUAL -1)
            file(RELATIVE_PATH shown ${prefix} ${file})
            list(APPEND leaks "${shown} (${path})")
        endif()
    endforeach()
endforeach()
if(leaks)
    list(JOIN leaks "\n  " leaks)
    message(FATAL_ERROR "installed files that name the source or build tree:\n  ${leaks}")
endif()

# The installed tool starts from the prefix as it is, finding the installed library through its
# own relative search path: not through the build tree, and not through LD_LIBRARY_PATH.
if(KABUSCTL_NAME)
    set(tool ${prefix}/${INSTALL_BINDIR}/${KABUSCTL_NAME})
    if(READELF)
        execute_process(COMMAND ${READELF} -d ${tool} OUTPUT_VARIABLE dynamic ERROR_QUIET)
        if(NOT dynamic MATCHES "(RUNPATH|RPATH)[^\n]*\\[\\$ORIGIN/")
            message(FATAL_ERROR "${KABUSCTL_NAME} has no run-time search path relative to itself:\n${dynamic}")
        endif()
    endif()
    run("running the installed ${KABUSCTL_NAME}" ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${tool} --version)
    if(NOT run_output MATCHES "^kabusctl ${KABUS_VERSION} \\(built with Qt [0-9.]+\\)\n$")
        message(FATAL_ERROR "the installed ${KABUSCTL_NAME} --version printed: ${run_output}")
    endif()
    message(STATUS "${KABUSCTL_NAME}: runs from ${prefix}")
endif()

# The QML engine reads "module KaBus" from the qmldir, and loads the plug-in, which finds the
# installed library from its own place.
if(KABUS_QML_DIR)
    file(READ ${prefix}/${KABUS_QML_DIR}/KaBus/qmldir qmldir)
    if(NOT qmldir MATCHES "^module KaBus\n.*plugin kabusqmlplugin\n")
        message(FATAL_ERROR "the installed qmldir says:\n${qmldir}")
    endif()
    find_program(LDD ldd)
    if(LDD)
        run("listing what the QML plug-in needs" ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH
            ${LDD} ${prefix}/${KABUS_QML_DIR}/KaBus/${KABUS_QML_PLUGIN})
        get_filename_component(real_prefix ${prefix} REALPATH)
        string(FIND "${run_output}" "lib${KABUS_NAME}.so.${KABUS_SOVERSION} => ${prefix}/" found)
        string(FIND "${run_output}" "lib${KABUS_NAME}.so.${KABUS_SOVERSION} => ${real_prefix}/" found_real)
        if(found EQUAL -1 AND found_real EQUAL -1)
            message(FATAL_ERROR "the installed QML plug-in does not find the installed library:\n${run_output}")
        endif()
    endif()
    message(STATUS "QML module: ${KABUS_QML_DIR}/KaBus")
endif()

# consumer(<name> <extra configure arguments>...): configures, builds and runs tests/packaging/<name>.
function(consumer name)
    set(dir ${WORK_DIR}/${name})
    set(args -S ${CMAKE_CURRENT_LIST_DIR}/${name} -B ${dir} -G ${GENERATOR}
        -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
        -DKABUS_QT_MAJOR_VERSION=${KABUS_QT_MAJOR_VERSION}
        -DKABUS_EXPECT_DBUS=${expect_dbus})
    if(MAKE_PROGRAM)
        list(APPEND args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
    endif()
    if(QT_DIR)
        list(APPEND args -DQt${KABUS_QT_MAJOR_VERSION}_DIR=${QT_DIR})
    endif()
    run("configuring the ${name} consumer" ${CMAKE_COMMAND} ${args} ${ARGN})
    run("building the ${name} consumer" ${CMAKE_COMMAND} --build ${dir} ${config_args})
    set(host ${dir}/host)
    if(NOT EXISTS ${host} AND CONFIG)
        set(host ${dir}/${CONFIG}/host)
    endif()
    run("running the ${name} consumer's host" ${host})
    string(STRIP "${run_output}" shown)
    message(STATUS "${name}: ${shown}")
    if(expect_dbus)
        run("running the ${name} consumer's dbushost" ${dir}/dbushost)
        string(STRIP "${run_output}" shown)
        message(STATUS "${name}: ${shown}")
    endif()
endfunction()

consumer(findpackage -DCMAKE_PREFIX_PATH=${prefix})

set(saved_pkg_config_path "$ENV{PKG_CONFIG_PATH}")
set(ENV{PKG_CONFIG_PATH} "${prefix}/${INSTALL_LIBDIR}/pkgconfig:${saved_pkg_config_path}")
consumer(pkgconfig)
set(ENV{PKG_CONFIG_PATH} "${saved_pkg_config_path}")

consumer(subdirectory -DKABUS_SOURCE_DIR=${KABUS_SOURCE_DIR})
