# Our own code builds with -Wall -Wextra and more; third-party headers come in as system
# includes so their warnings never show. The project's own builds (the presets, and so CI
# and scripts/) turn warnings into errors with CORVANE_WERROR; a plain build, as a packager
# runs it with its own build type and compiler, only shows them: GCC 12 at -O3 (Release)
# raises false -Wrestrict and -Wfree-nonheap-object warnings inside libstdc++'s string and
# vector code.
option(CORVANE_WERROR "Treat warnings in the project's own code as errors" OFF)
function(corvane_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic
    -Wshadow=local -Wnon-virtual-dtor -Wno-missing-field-initializers)
  if(CORVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
