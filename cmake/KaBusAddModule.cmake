# kabus_add_module(<target> [SERVICES <name>... [VERSION <v>] [DESCRIPTION <text>] | METADATA <file>]
#                  SOURCES <files>...)
#
# Builds a kabus service module: a Qt plug-in (a MODULE library, automoc on) linked against
# KaBus::KaBus. The host hands the built file, $<TARGET_FILE:<target>>, to
# KaBusServer::registerModule(), or the folder it lies in to KaBusServer::registerModuleDirectory().
#
# With SERVICES, the module describes itself: the function writes <target>.json, with the services
# (and the version and description) under "KaBus", into a folder on the module's include path, and
# the module's source embeds it:
#     Q_PLUGIN_METADATA(IID KaBusServicePlugin_iid FILE "<target>.json")
# METADATA <file> puts a hand-written file there under the same name instead.
#
# Comes with the installed package (find_package(KaBus) / find_package(KaBusQt5)) and with the
# source tree pulled in by add_subdirectory() or FetchContent.
function(kabus_add_module target)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "VERSION;DESCRIPTION;METADATA" "SERVICES;SOURCES")
    if(ARG_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "kabus_add_module(${target}): unknown arguments '${ARG_UNPARSED_ARGUMENTS}'")
    endif()
    if(NOT ARG_SOURCES)
        message(FATAL_ERROR "kabus_add_module(${target}): SOURCES is required")
    endif()
    if(ARG_METADATA AND (ARG_SERVICES OR DEFINED ARG_VERSION OR DEFINED ARG_DESCRIPTION))
        message(FATAL_ERROR "kabus_add_module(${target}): METADATA excludes SERVICES")
    endif()
    if((DEFINED ARG_VERSION OR DEFINED ARG_DESCRIPTION) AND NOT ARG_SERVICES)
        message(FATAL_ERROR "kabus_add_module(${target}): VERSION needs SERVICES")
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

    # A folder of its own per module, so that two modules of one directory never see each other's file.
    set(metadata_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_kabusmetadata")
    set(metadata_file "${metadata_dir}/${target}.json")
    if(ARG_METADATA)
        get_filename_component(source "${ARG_METADATA}" ABSOLUTE)
        configure_file("${source}" "${metadata_file}" COPYONLY)
    elseif(ARG_SERVICES)
        set(services "")
        foreach(service IN LISTS ARG_SERVICES)
            _kabus_json_string(quoted "${service}")
            list(APPEND services "${quoted}")
        endforeach()
        string(REPLACE ";" ", " services "${services}")
        set(json "{\n    \"KaBus\": {\n        \"Services\": [${services}]")
        if(DEFINED ARG_VERSION)
            _kabus_json_string(quoted "${ARG_VERSION}")
            string(APPEND json ",\n        \"Version\": ${quoted}")
        endif()
        if(DEFINED ARG_DESCRIPTION)
            _kabus_json_string(quoted "${ARG_DESCRIPTION}")
            string(APPEND json ",\n        \"Description\": ${quoted}")
        endif()
        string(APPEND json "\n    }\n}\n")
        # Copied only when it changes, so that moc does not run again at every configure.
        file(WRITE "${metadata_file}.in" "${json}")
        configure_file("${metadata_file}.in" "${metadata_file}" COPYONLY)
    else()
        return()
    endif()
    # moc looks the FILE up on the include path; automoc follows it there and reruns when it changes.
    target_include_directories(${target} PRIVATE "${metadata_dir}")
endfunction()

# A JSON string literal holding <value>.
function(_kabus_json_string out value)
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(REPLACE "\n" "\\n" value "${value}")
    string(REPLACE "\t" "\\t" value "${value}")
    set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()
