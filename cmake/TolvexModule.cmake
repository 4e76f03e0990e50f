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
#   QUIET_WARNINGS       warnings of the project's set turned off for the module,
#   TEST_QUIET_WARNINGS  and for its test binary: only those named in
#                TOLVEX_QUIET_WARNINGS below, each for the reason given there
#   IMPLEMENTATION  an implementation target (`<module>_<what it wraps>`, e.g.
#                platform_linux): its tests live with its module's, and only
#                such a target may link an operating-system library.

# -Wmismatched-new-delete is off everywhere: Asio's coroutine frames (every
# function returning a runtime::Awaitable, i.e. an asio::awaitable, and the
# tests' coroutine doubles) are allocated by awaitable_frame_base::operator new
# through the thread's recycling allocator, which falls back to aligned_alloc
# (asio/detail/memory.hpp), and freed by the class's matching operator delete.
# After inlining g++ 12 sees aligned_alloc on one side and the class's operator
# delete on the other and reports a mismatched pair at the closing brace of the
# coroutine. Whether it does depends on inlining, so the report comes and goes
# with unrelated changes (a file split in two, a sanitizer build) in any
# target with coroutines, which is nearly all of them.
set(TOLVEX_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual -Wconversion
    -Wsign-conversion -Wnull-dereference -Wdouble-promotion -Wformat=2
    -Wimplicit-fallthrough -Wno-missing-field-initializers -Wno-mismatched-new-delete)

# The warnings of the set a target may turn off (QUIET_WARNINGS of
# tolvex_module and tolvex_apply_options, tolvex_quiet_warnings), and why: a
# false report of g++ 12 on library code inlined into ours, which cannot be
# mended in our code. A target names one only when it does not
# build without it under -DTOLVEX_WERROR=ON, every other target keeps it on,
# and a target that builds clean without one drops it.
#
#   null-dereference  pointers that are never null on the paths that run but
#       that the flow analysis cannot prove so: Asio's inlined scheduler and
#       reactor (scheduler.ipp's outstanding-work count of the thread),
#       the comparison of two any_io_executor targets (io_context.hpp) and
#       Boost.URL's inlined views (url_view_base.hpp); in test binaries and
#       benchmarks also the inlined standard vector, string, iterator and
#       variant code behind json::Value's accessors (as_string(), as_object(),
#       an Object's begin() and end()) where a test reads an answer whose
#       shape it knows.
set(TOLVEX_QUIET_WARNINGS null-dereference)

# tolvex_quiet_warnings(<target> <warning>...): turns the named warnings of
# TOLVEX_QUIET_WARNINGS off for a target whose options are already applied
# (a module's test binary given more sources where it is declared).
function(tolvex_quiet_warnings target)
  set(quiet)
  foreach(warning IN LISTS ARGN)
    if(NOT warning IN_LIST TOLVEX_QUIET_WARNINGS)
      message(FATAL_ERROR "${target}: -W${warning} is not one of TOLVEX_QUIET_WARNINGS (cmake/TolvexModule.cmake), "
                          "which says why each may be turned off")
    endif()
    list(APPEND quiet -Wno-${warning})
  endforeach()
  target_compile_options(${target} PRIVATE ${quiet})
endfunction()

# tolvex_apply_options(<target> [QUIET_WARNINGS <warning>...]): the project's
# warnings (errors with TOLVEX_WERROR) but the named ones of
# TOLVEX_QUIET_WARNINGS, and the sanitizer options.
function(tolvex_apply_options target)
  cmake_parse_arguments(O "" "" "QUIET_WARNINGS" ${ARGN})
  if(O_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tolvex_apply_options(${target}): unknown arguments ${O_UNPARSED_ARGUMENTS}")
  endif()
  target_compile_options(${target} PRIVATE ${TOLVEX_WARNINGS})
  if(TOLVEX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  tolvex_quiet_warnings(${target} ${O_QUIET_WARNINGS})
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

# tolvex_apply_shipped_link_options(<target>): the link options of the
# binaries the program ships (the executable and the windowed host's module).
# Their relative relocations are packed (DT_RELR, binutils 2.38 and glibc
# 2.36): the executable's 9,776 of them take 2 KB instead of 235 KB, a table
# every process started from it (the minimal and the full instance, the crash
# reporter) reads at load. A linker without the option links them as before.
# A project without C++ (the module-graph fixture of tests/cmake) links nothing.
if(CMAKE_CXX_COMPILER_LOADED)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" TOLVEX_LINKER_PACKS_RELATIVE_RELOCS)
endif()
function(tolvex_apply_shipped_link_options target)
  if(TOLVEX_LINKER_PACKS_RELATIVE_RELOCS)
    target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
  endif()
endfunction()

function(tolvex_module)
  cmake_parse_arguments(M "IMPLEMENTATION" "NAME" "SRCS;DEPS;LIBS;PUBLIC_LIBS;TEST_LIBS;QUIET_WARNINGS;TEST_QUIET_WARNINGS"
                        ${ARGN})
  set(target tolvex_${M_NAME})
  if(M_SRCS)
    add_library(${target} STATIC ${M_SRCS})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${target} PUBLIC ${M_DEPS} ${M_PUBLIC_LIBS} Threads::Threads PRIVATE ${M_LIBS})
    tolvex_apply_options(${target} QUIET_WARNINGS ${M_QUIET_WARNINGS})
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
                            GTest::gmock GTest::gtest_main tolvex_test_hang_report)
      tolvex_apply_options(${target}_tests QUIET_WARNINGS ${M_TEST_QUIET_WARNINGS})
      gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST
                           PROPERTIES ENVIRONMENT "TOLVEX_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}")
    endif()
  endif()
endfunction()

# Outside libraries a module may reach: portable ones. An operating-system
# library (libsecret, GIO, later GTK, PulseAudio, X11, ...) is linked only by an
# implementation target, and no module links an implementation target, so no
# module above the platform layer gets its include path or its link flags.
set(TOLVEX_MODULE_LIBRARIES fmt::fmt Boost::headers Boost::url CURL::libcurl OpenSSL::SSL OpenSSL::Crypto
    PkgConfig::PCRE2 PkgConfig::SODIUM PkgConfig::LIBARCHIVE PkgConfig::LIBZIP PkgConfig::OPUS PkgConfig::SOXR PkgConfig::WEBRTC_AP
    PkgConfig::AVUTIL PkgConfig::AVFORMAT PkgConfig::AVCODEC PkgConfig::SWRESAMPLE PkgConfig::TAGLIB PkgConfig::brotlidec Threads::Threads
    tolvex::update_pubkey)

# Walks every module's links (its own and those of the modules it uses) and
# fails the configuration on an implementation target or a library outside
# TOLVEX_MODULE_LIBRARIES. Called once every module is declared.
function(tolvex_check_module_libraries)
  get_property(modules GLOBAL PROPERTY TOLVEX_MODULE_TARGETS)
  get_property(implementations GLOBAL PROPERTY TOLVEX_IMPLEMENTATION_TARGETS)
  set(problems)
  foreach(module IN LISTS modules)
    set(pending ${module})
    set(seen ${module})
    while(pending)
      list(POP_FRONT pending target)
      get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
      get_target_property(type ${target} TYPE)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(own_links ${target} LINK_LIBRARIES)
        if(own_links)
          list(APPEND links ${own_links})
        endif()
      endif()
      foreach(item IN LISTS links)
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
        if(item STREQUAL "" OR item MATCHES "^::@" OR item MATCHES "-NOTFOUND$")
          continue()
        endif()
        # A choice the linking binary makes (src/media: the media code itself
        # or the loader of its module), among implementation targets.
        if(item MATCHES "^\\$<")
          continue()
        endif()
        set(name ${item})
        if(TARGET ${item})
          get_target_property(aliased ${item} ALIASED_TARGET)
          if(aliased)
            set(name ${aliased})
          endif()
          get_target_property(imported ${name} IMPORTED)
        else()
          set(imported TRUE)  # not visible here: a library found in a module's folder
        endif()
        if(name IN_LIST implementations)
          list(APPEND problems "${module} links the implementation target ${name} (through ${target})")
        elseif(imported)
          if(NOT item IN_LIST TOLVEX_MODULE_LIBRARIES AND NOT name IN_LIST TOLVEX_MODULE_LIBRARIES)
            list(APPEND problems "${module} reaches ${item} (through ${target}), which is no portable library: link it from an implementation target")
          endif()
        elseif(NOT name IN_LIST seen)
          list(APPEND seen ${name})
          list(APPEND pending ${name})
        endif()
      endforeach()
    endwhile()
  endforeach()
  if(problems)
    list(REMOVE_DUPLICATES problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "Module links:\n  ${text}")
  endif()
endfunction()
