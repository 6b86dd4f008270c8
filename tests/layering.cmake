# Checks that includes run one way: the window layer (app/) uses the engines,
# the engines and core/ never include Qt or the window layer, and the shell's
# header includes no engine but core/.
#   cmake -DSOURCE=<source dir> -P layering.cmake
set(faults "")
foreach(folder core ftp serial remote update shop dnc program)
  file(GLOB_RECURSE files "${SOURCE}/${folder}/*.h" "${SOURCE}/${folder}/*.cpp")
  foreach(file ${files})
    file(STRINGS "${file}" upward REGEX "^#include ([<]Q|\"app/)")
    if(upward)
      list(APPEND faults "${file}: ${upward}")
    endif()
  endforeach()
endforeach()
file(STRINGS "${SOURCE}/app/frmmain.h" engines REGEX "^#include \"(ftp|serial|remote|update|shop)/")
if(engines)
  list(APPEND faults "app/frmmain.h: ${engines}")
endif()
if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "includes that run against the layers:\n${text}")
endif()
