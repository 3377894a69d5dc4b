# Every target of the project builds with the same warnings; they stop the
# build only with DRAVOK_WERROR (CI), so that a newer compiler's new warning
# does not break a user's build.
function(dravok_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
    $<$<BOOL:${DRAVOK_WERROR}>:-Werror>
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast>)
endfunction()
