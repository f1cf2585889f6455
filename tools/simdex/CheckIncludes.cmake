# cmake -DROOT=<project> -P CheckIncludes.cmake
# Fails when a source of the simdex command (or a tools library it links)
# includes an engine header: by its path from the project root, or by a
# relative path out of tools/. Tests may include what their fixtures need.
file(GLOB sources ${ROOT}/tools/simdex/*.cpp ${ROOT}/tools/simdex/*.h
     ${ROOT}/tools/generators/*.cpp ${ROOT}/tools/generators/*.h
     ${ROOT}/tools/common/*.h)
list(FILTER sources EXCLUDE REGEX "_test\\.(cpp|h)$")
set(engine "api|gist|m_trees|platform|plugins|Proximity|SimdexDLL|examples|tests|bench|python")
set(bad "")
foreach(source IN LISTS sources)
  file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS includes)
    if(line MATCHES "[\"<]((${engine})/|[^\">]*\\.\\./)")
      string(APPEND bad "\n  ${source}: ${line}")
    endif()
  endforeach()
endforeach()
list(LENGTH sources n)
if(n EQUAL 0)
  message(FATAL_ERROR "no sources of the simdex command under ${ROOT}/tools")
endif()
if(bad)
  message(FATAL_ERROR "the simdex command includes engine headers:${bad}")
endif()
