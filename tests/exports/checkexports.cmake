# cmake -DLIBRARY=<path> -DNM=<nm> [-DBRIDGE=ON] -P checkexports.cmake
# Fails unless the library's dynamic symbol table defines exactly kabus' public interface: the
# members of the exported classes (with their vtables and type info) and kaBus(). With BRIDGE,
# the library is the D-Bus bridge, whose interface is the one class KaBusDBusBridge.
execute_process(COMMAND ${NM} -DC --defined-only ${LIBRARY}
    OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()

string(REPLACE "\n" ";" lines "${symbols}")
set(classes "KaBusServer|KaBusService|KaBusInterface|KaBusInterfaceAdaptor|KaBusServiceWatcher|KaBusPendingCall|KaBusPendingCallWatcher")
set(functions "kaBus()")
set(required "kaBus()" "KaBusServer::close()" "KaBusService::name() const"
    "KaBusInterface::call(char const*, QList<QVariant> const&)" "vtable for KaBusInterfaceAdaptor"
    "KaBusServer::staticMetaObject" "KaBusServiceWatcher::staticMetaObject"
    "KaBusServiceWatcher::serviceRegistered(QString const&)")
set(library libkabus)
if(BRIDGE)
    set(classes "KaBusDBusBridge")
    set(functions "")
    set(required "KaBusDBusBridge::staticMetaObject" "KaBusDBusBridge::importService("
        "KaBusDBusBridge::escapeName(QString const&)" "vtable for KaBusDBusBridge")
    set(library libkabus-dbus)
endif()
set(foreign "")
foreach(line IN LISTS lines)
    if(line STREQUAL "")
        continue()
    endif()
    # "<address> <type> <demangled name>"
    string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
    if(name MATCHES "^((typeinfo|typeinfo name|vtable) for )?(${classes})(::|$)" OR (functions AND name STREQUAL functions))
        continue()
    endif()
    list(APPEND foreign "${name}")
endforeach()

if(foreign)
    string(REPLACE ";" "\n  " foreign "${foreign}")
    message(FATAL_ERROR "${library} exports symbols outside its interface:\n  ${foreign}")
endif()
foreach(symbol IN LISTS required)
    string(FIND "${symbols}" "${symbol}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${library} does not export ${symbol}")
    endif()
endforeach()
message(STATUS "${library} exports only its interface")
