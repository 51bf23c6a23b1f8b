# Internal helpers shared by kabus' own CMake files.

# kabus_set_warnings(<target>)
# Warnings on for code we own; -Werror only when KABUS_WARNINGS_AS_ERRORS asks for it.
function(kabus_set_warnings target)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4)
        if(KABUS_WARNINGS_AS_ERRORS)
            target_compile_options(${target} PRIVATE /WX)
        endif()
    else()
        target_compile_options(${target} PRIVATE -Wall -Wextra)
        if(KABUS_WARNINGS_AS_ERRORS)
            target_compile_options(${target} PRIVATE -Werror)
        endif()
    endif()
endfunction()

# kabus_strict_qt(<target>)
# The library and our own code build the way a strict consumer would: no Qt keywords, no implicit
# conversions from char strings to QString.
function(kabus_strict_qt target)
    target_compile_definitions(${target} PRIVATE QT_NO_KEYWORDS QT_NO_CAST_FROM_ASCII QT_NO_CAST_TO_ASCII)
endfunction()
