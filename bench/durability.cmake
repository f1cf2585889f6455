# durability_bench: what the rollback journal and the page checksums cost:
# insertion rows/s and exact 10-NN time, each sync mode against the same
# tree without journal and checksums, measured in the same run.
simdex_add_benchmark(NAME durability_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/durability_bench.cpp
                     LIBS simdex_mtrees simdex_datasets)
target_compile_definitions(durability_bench PRIVATE
  SIMDEX_VECTORA_MODULE="$<TARGET_FILE:VectorA>"
  SIMDEX_VECTORB_MODULE="$<TARGET_FILE:VectorB>")
add_dependencies(durability_bench VectorA VectorB)
