# cmake -P script: calls kabus_add_module() the wrong way given by -DCASE=<name>. Every case must
# stop with its own message before any target is made.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/KaBusAddModule.cmake)

if(CASE STREQUAL "keyword_before_sources")
    kabus_add_module(greeter STATIC SOURCES greeter.cpp)
elseif(CASE STREQUAL "keyword_after_sources")
    kabus_add_module(greeter SOURCES greeter.cpp LIBRARIES)
elseif(CASE STREQUAL "no_sources")
    kabus_add_module(greeter)
elseif(CASE STREQUAL "empty_sources")
    kabus_add_module(greeter SOURCES)
else()
    message(FATAL_ERROR "unknown CASE '${CASE}'")
endif()
message(FATAL_ERROR "kabus_add_module() accepted case '${CASE}'")
