# cmake -DLIBRARY=<path> -DNM=<nm> -P checkexports.cmake
# Fails unless the library's dynamic symbol table defines exactly kabus' public interface: the
# members of the exported classes (with their vtables and type info) and kaBus().
execute_process(COMMAND ${NM} -DC --defined-only ${LIBRARY}
    OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()

string(REPLACE "\n" ";" lines "${symbols}")
set(classes "KaBusServer|KaBusService|KaBusInterface|KaBusInterfaceAdaptor|KaBusServiceWatcher")
set(foreign "")
foreach(line IN LISTS lines)
    if(line STREQUAL "")
        continue()
    endif()
    # "<address> <type> <demangled name>"
    string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
    if(name MATCHES "^((typeinfo|typeinfo name|vtable) for )?(${classes})(::|$)" OR name STREQUAL "kaBus()")
        continue()
    endif()
    list(APPEND foreign "${name}")
endforeach()

if(foreign)
    string(REPLACE ";" "\n  " foreign "${foreign}")
    message(FATAL_ERROR "libkabus exports symbols outside its interface:\n  ${foreign}")
endif()
foreach(required "kaBus()" "KaBusServer::close()" "KaBusService::name() const"
        "KaBusInterface::call(char const*, QList<QVariant> const&)" "vtable for KaBusInterfaceAdaptor"
        "KaBusServer::staticMetaObject" "KaBusServiceWatcher::staticMetaObject"
        "KaBusServiceWatcher::serviceRegistered(QString const&)")
    string(FIND "${symbols}" "${required}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "libkabus does not export ${required}")
    endif()
endforeach()
message(STATUS "libkabus exports only its interface")
