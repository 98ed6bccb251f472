# kiv_test_program(NAME SOURCE...): a GoogleTest program whose tests ctest finds.
# Test code is compiled without optimisation: it is most of what the project compiles, and its
# own speed does not matter; the libraries it tests keep the build type's flags.
function(kiv_test_program name)
  add_executable(${name} ${ARGN})
  target_compile_options(${name} PRIVATE -O0)
  gtest_discover_tests(${name})
endfunction()

# Whether to build the test programs of code that runs on one thread (the base helpers, the
# package reader and description, the loader's formats, the kiv program's commands, the plugin's
# manifests). The ThreadSanitizer build leaves them out: it has nothing to find there, and the
# threads the kiv program starts are the runtime's, the pool's and the emulated device's, whose
# own tests it runs.
if(KIV_SANITIZE STREQUAL "thread")
  set(KIV_SINGLE_THREAD_TESTS OFF)
else()
  set(KIV_SINGLE_THREAD_TESTS ON)
endif()
