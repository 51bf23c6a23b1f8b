# kabus_add_module(<target> SOURCES <files>...)
#
# Builds a kabus service module: a Qt plug-in (a MODULE library, automoc on) linked against
# KaBus::KaBus. The host hands the built file, $<TARGET_FILE:<target>>, to
# KaBusServer::registerModule().
#
# Comes with the installed package (find_package(KaBus) / find_package(KaBusQt5)) and with the
# source tree pulled in by add_subdirectory() or FetchContent.
function(kabus_add_module target)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES")
    if(ARG_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "kabus_add_module(${target}): unknown arguments '${ARG_UNPARSED_ARGUMENTS}'")
    endif()
    if(NOT ARG_SOURCES)
        message(FATAL_ERROR "kabus_add_module(${target}): SOURCES is required")
    endif()
    # Everything after SOURCES counts as a source; catch a misspelt or unsupported keyword there.
    foreach(source IN LISTS ARG_SOURCES)
        if(source MATCHES "^[A-Z][A-Z_]*$" AND NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${source}")
            message(FATAL_ERROR "kabus_add_module(${target}): unknown argument '${source}'")
        endif()
    endforeach()
    if(NOT TARGET KaBus::KaBus)
        message(FATAL_ERROR "kabus_add_module(${target}): there is no KaBus::KaBus target; "
                            "find_package(KaBus) or add_subdirectory() kabus first")
    endif()

    # automoc needs Qt's tools in the calling directory, and under add_subdirectory() kabus found Qt
    # in its own directory only.
    get_target_property(qt_major KaBus::KaBus KABUS_QT_MAJOR_VERSION)
    if(qt_major AND NOT TARGET Qt${qt_major}::moc)
        find_package(Qt${qt_major} REQUIRED COMPONENTS Core)
    endif()

    add_library(${target} MODULE ${ARG_SOURCES})
    # Q_PLUGIN_METADATA exports the plug-in's entry points itself; everything else stays private.
    set_target_properties(${target} PROPERTIES
        AUTOMOC ON
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON
    )
    target_link_libraries(${target} PRIVATE KaBus::KaBus)
endfunction()
