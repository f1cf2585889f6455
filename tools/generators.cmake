# simdex_generators: the repeatable data generators shared by the simdex
# command and the tests' data sets.
add_library(simdex_generators STATIC
  ${CMAKE_CURRENT_LIST_DIR}/generators/SplitMix64.cpp
  ${CMAKE_CURRENT_LIST_DIR}/generators/ClusteredGenerator.cpp)
target_include_directories(simdex_generators PUBLIC ${SIMDEX_TOOLS_INCLUDE_DIR})
target_compile_features(simdex_generators PUBLIC cxx_std_20)
simdex_add_test(NAME generators_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/generators/ClusteredGenerator_test.cpp
  LIBS simdex_generators)
