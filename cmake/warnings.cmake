# Our own code builds with warnings as errors; third-party headers come in as
# system includes so their warnings never stop the build.
function(corvane_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Werror
    -Wshadow=local -Wnon-virtual-dtor -Wno-missing-field-initializers)
endfunction()
