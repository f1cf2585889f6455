# engine_bench: where the engine stands against a scan with its own kernel,
# the time of its distances alone, FLANN's single kd-tree and hnswlib, all in
# one run (see bench/README.md). The peers are optional: installed from
# Debian by scripts/setup-bench.sh, for the benchmark only.
simdex_add_benchmark(NAME engine_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/CountingAllocator.cpp
                     LIBS simdex_mtrees simdex_datasets Threads::Threads)
find_package(Threads REQUIRED)
target_compile_definitions(engine_bench PRIVATE
  SIMDEX_VECTORA_MODULE="$<TARGET_FILE:VectorA>"
  SIMDEX_VECTORB_MODULE="$<TARGET_FILE:VectorB>")
add_dependencies(engine_bench VectorA VectorB)
find_path(SIMDEX_FLANN_INCLUDE flann/flann.hpp)
find_library(SIMDEX_LZ4_LIBRARY lz4)
if(SIMDEX_FLANN_INCLUDE AND SIMDEX_LZ4_LIBRARY)
  target_compile_definitions(engine_bench PRIVATE SIMDEX_BENCH_FLANN=1)
  target_link_libraries(engine_bench PRIVATE ${SIMDEX_LZ4_LIBRARY})
  # FLANN's headers carry warnings of their own.
  target_include_directories(engine_bench SYSTEM PRIVATE ${SIMDEX_FLANN_INCLUDE})
endif()
find_path(SIMDEX_HNSWLIB_INCLUDE hnswlib/hnswlib.h)
if(SIMDEX_HNSWLIB_INCLUDE)
  target_compile_definitions(engine_bench PRIVATE SIMDEX_BENCH_HNSWLIB=1)
  target_include_directories(engine_bench SYSTEM PRIVATE ${SIMDEX_HNSWLIB_INCLUDE})
endif()
