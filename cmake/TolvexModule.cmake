# One helper declares every module the same way:
#   tolvex_module(NAME json SRCS a.cpp b.cpp DEPS tolvex::base LIBS fmt::fmt)
# creates the library `tolvex_<name>` with alias `tolvex::<name>`, the project's
# warnings, and, when tests/<name>/ exists, the test binary `tolvex_<name>_tests`
# from every tests/<name>/*_test.cpp linked with GoogleTest and the module.
#
#   DEPS         the project's modules it uses (public: headers include each other)
#   LIBS         outside libraries its sources use (private: their include paths
#                stay in the module; a static library still hands on the link)
#   PUBLIC_LIBS  outside libraries whose types a public header names
#   TEST_LIBS    what the module's test binary links besides the module
#   IMPLEMENTATION  an implementation target (`<module>_<what it wraps>`, e.g.
#                platform_linux): its tests live with its module's, and only
#                such a target may link an operating-system library.

set(TOLVEX_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual -Wconversion
    -Wsign-conversion -Wnull-dereference -Wdouble-promotion -Wformat=2
    -Wimplicit-fallthrough -Wno-missing-field-initializers)

function(tolvex_apply_options target)
  target_compile_options(${target} PRIVATE ${TOLVEX_WARNINGS})
  if(TOLVEX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(TOLVEX_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${TOLVEX_SANITIZE} -fno-omit-frame-pointer
                           -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=${TOLVEX_SANITIZE})
    # g++ 12's flow analysis reports false "may be used uninitialized" on
    # sanitizer-instrumented code; the main build keeps the warning.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    if(TOLVEX_SANITIZE MATCHES "thread")
      # Asio's fences are reported as unsupported by ThreadSanitizer; its
      # atomics are still instrumented, so the warning is noise here.
      target_compile_options(${target} PRIVATE -Wno-tsan)
    endif()
  endif()
endfunction()

function(tolvex_module)
  cmake_parse_arguments(M "IMPLEMENTATION" "NAME" "SRCS;DEPS;LIBS;PUBLIC_LIBS;TEST_LIBS" ${ARGN})
  set(target tolvex_${M_NAME})
  if(M_SRCS)
    add_library(${target} STATIC ${M_SRCS})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${target} PUBLIC ${M_DEPS} ${M_PUBLIC_LIBS} Threads::Threads PRIVATE ${M_LIBS})
    tolvex_apply_options(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${target} INTERFACE ${M_DEPS} ${M_PUBLIC_LIBS} ${M_LIBS})
  endif()
  add_library(tolvex::${M_NAME} ALIAS ${target})
  if(M_IMPLEMENTATION)
    set_property(GLOBAL APPEND PROPERTY TOLVEX_IMPLEMENTATION_TARGETS ${target})
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY TOLVEX_MODULE_TARGETS ${target})

  set(test_dir ${PROJECT_SOURCE_DIR}/tests/${M_NAME})
  if(TOLVEX_BUILD_TESTS AND EXISTS ${test_dir})
    if(TOLVEX_TEST_MODULES AND NOT M_NAME IN_LIST TOLVEX_TEST_MODULES)
      return()
    endif()
    file(GLOB test_srcs CONFIGURE_DEPENDS ${test_dir}/*_test.cpp)
    if(test_srcs)
      add_executable(${target}_tests ${test_srcs})
      # The module's dependencies come before TEST_LIBS on the link line, so an
      # implementation target there defines the free functions they call.
      target_link_libraries(${target}_tests PRIVATE ${target} ${M_DEPS} tolvex::test_support ${M_TEST_LIBS}
                            GTest::gmock GTest::gtest_main)
      tolvex_apply_options(${target}_tests)
      gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST
                           PROPERTIES ENVIRONMENT "TOLVEX_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}")
    endif()
  endif()
endfunction()
