# Run by `cmake --install` (see SimdexInstall.cmake) on the installed
# programs and modules: moves their debug information into
# ${DEBUG_DIR}/<path under the prefix>.debug, strips it from the file and
# links the two (.gnu_debuglink), so installed binaries are small and gdb
# still finds the symbols. Input: OBJCOPY, PREFIX, DEBUG_DIR (relative to
# PREFIX), FILES (relative to PREFIX).
foreach(relative IN LISTS FILES)
  set(file ${PREFIX}/${relative})
  set(debug ${PREFIX}/${DEBUG_DIR}/${relative}.debug)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "cannot split the debug information of ${file}: not installed")
  endif()
  get_filename_component(debug_dir ${debug} DIRECTORY)
  file(MAKE_DIRECTORY ${debug_dir})
  get_filename_component(debug_name ${debug} NAME)
  foreach(step IN ITEMS "--only-keep-debug;${file};${debug}"
                        "--strip-debug;--strip-unneeded;${file}")
    execute_process(COMMAND ${OBJCOPY} ${step} RESULT_VARIABLE failed ERROR_VARIABLE err)
    if(failed)
      message(FATAL_ERROR "${OBJCOPY} ${step}: ${err}")
    endif()
  endforeach()
  # The link names the file only: gdb looks for it under its debug directory.
  execute_process(COMMAND ${OBJCOPY} --add-gnu-debuglink=${debug_name} ${file}
                  WORKING_DIRECTORY ${debug_dir} RESULT_VARIABLE failed ERROR_VARIABLE err)
  if(failed)
    message(FATAL_ERROR "${OBJCOPY} --add-gnu-debuglink ${file}: ${err}")
  endif()
  message(STATUS "Debug information: ${debug}")
endforeach()
