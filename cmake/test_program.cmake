# kiv_test_program(NAME SOURCE...): a GoogleTest program whose tests ctest finds.
# Test code is compiled without optimisation: it is most of what the project compiles, and its
# own speed does not matter; the libraries it tests keep the build type's flags.
function(kiv_test_program name)
  add_executable(${name} ${ARGN})
  target_compile_options(${name} PRIVATE -O0)
  gtest_discover_tests(${name})
endfunction()
