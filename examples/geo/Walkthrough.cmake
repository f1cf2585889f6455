# cmake -DSIMDEX=simdex -DMODULE=GeoPoint.so -DWORK=dir -P Walkthrough.cmake
# The commands of docs/plugins.md: register the plug-in, index four cities,
# ask for the city nearest to Brussels.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/cities.csv "lat,lon\n51.5074,-0.1278\n48.8566,2.3522\n52.5200,13.4050\n40.4168,-3.7038\n")
file(WRITE ${WORK}/brussels.csv "lat,lon\n50.8503,4.3517\n")
set(ENV{SIMDEX_REGISTRY} ${WORK}/registry.txt)
function(run)
  execute_process(COMMAND ${SIMDEX} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "simdex ${ARGN} failed (${rc}):\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()
run(register ${MODULE})
run(create ${WORK}/idx --class Simdex.GeoPoint --max-distance 20016)
run(-q insert ${WORK}/idx ${WORK}/cities.csv)
run(knn ${WORK}/idx ${WORK}/brussels.csv -k 1 --format csv)
# Paris (row 1), 264 km away.
if(NOT out MATCHES "0,1,1,263\\.9")
  message(FATAL_ERROR "unexpected answer:\n${out}")
endif()
