# simdex-register: the older name of `simdex register|unregister` (and of
# `simdex register --list`). The build runs it after every module, so it
# stays light: the platform layer only (platform/ModuleRegistration.h).
add_executable(simdex-register ${CMAKE_CURRENT_LIST_DIR}/simdex_register.cpp)
target_link_libraries(simdex-register PRIVATE simdex_platform)

add_test(NAME simdex-register.ListsResourcesWithoutLoading
         COMMAND simdex-register list $<TARGET_FILE:VectorA>)
set_tests_properties(simdex-register.ListsResourcesWithoutLoading PROPERTIES
  PASS_REGULAR_EXPRESSION "REGISTRY 101:.*'VectorA.VectorAObject.1'.*TYPELIB 1:.*VectorALib.*VERSION 1:.*VectorA Module.*STRING 100:")
add_test(NAME simdex-register.MissingModuleFails
         COMMAND simdex-register --registry ${CMAKE_BINARY_DIR}/unused-registry.txt
                 ${CMAKE_BINARY_DIR}/no-such-module.so)
set_tests_properties(simdex-register.MissingModuleFails PROPERTIES WILL_FAIL TRUE)
add_test(NAME simdex-register.HelpIsUsage COMMAND simdex-register --help)
set_tests_properties(simdex-register.HelpIsUsage PROPERTIES
  PASS_REGULAR_EXPRESSION "usage: simdex-register")
