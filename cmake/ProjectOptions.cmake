# Warnings, sanitizers and ccache for every target of the project.

option(QUIL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(QUIL_WERROR "Treat warnings as errors" OFF)
# Set by tests/fuzz/run_fuzz.sh only: every target gets libFuzzer's coverage hooks and the fuzz
# targets link libFuzzer's main instead of the replay driver.
option(QUIL_LIBFUZZER "Build the fuzz targets with clang's libFuzzer" OFF)
if(QUIL_LIBFUZZER AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUIL_LIBFUZZER needs clang (CXX=clang++)")
endif()

find_program(QUIL_CCACHE ccache)
if(QUIL_CCACHE)
    # The test programs' units include a precompiled header, which ccache caches only when told
    # that the header's own definitions and time macros may be taken as they are. In its depend
    # mode ccache keys a unit on the headers the compiler lists (-MD) and never runs the
    # preprocessor itself, which cost a second for each unit the cache does not hold.
    set(launcher ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros
        CCACHE_DEPEND=true ${QUIL_CCACHE})
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()

# Linking the sanitized test programs is most of a clean build's time with the default linker;
# lld does the same links several times faster.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld QUIL_HAVE_LLD)
if(QUIL_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
endif()

add_library(quil_options INTERFACE)
target_compile_options(quil_options INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
    -Woverloaded-virtual -Wimplicit-fallthrough)
if(QUIL_WERROR)
    target_compile_options(quil_options INTERFACE -Werror)
endif()
if(QUIL_SANITIZE)
    # Without the null and alignment checks: they guard every member access, which made them a
    # third of the sanitized build's compile time and most of each program's data (LeakSanitizer
    # scans it at every exit). A null dereference still faults and AddressSanitizer reports it
    # with its stack; x86-64 loads unaligned words.
    target_compile_options(quil_options INTERFACE
        -fsanitize=address,undefined -fno-sanitize=null,alignment -fno-omit-frame-pointer
        -fno-sanitize-recover=undefined)
    target_link_options(quil_options INTERFACE -fsanitize=address,undefined)
    # A sanitized program carries millions of relative relocations for the sanitizer's records of
    # its globals; as a position-independent executable the loader applies them all at every
    # start, which was nearly all of a test process's start. Only the sanitized build goes without:
    # the shipping build stays position-independent. Shared libraries are position-independent
    # whatever this says.
    include(CheckPIESupported)
    check_pie_supported(LANGUAGES C CXX)
    set(CMAKE_POSITION_INDEPENDENT_CODE OFF)
endif()
if(QUIL_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Clang 14 cannot emit its function-type check in the split parts of a coroutine ("cannot
    # represent a difference across sections"); g++ has no such check.
    target_compile_options(quil_options INTERFACE -fno-sanitize=function)
endif()
if(QUIL_LIBFUZZER)
    target_compile_options(quil_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
# Asio with g++ 12 needs <utility> before its headers; the define keeps Asio off deprecated APIs.
target_compile_definitions(quil_options INTERFACE BOOST_ASIO_NO_DEPRECATED)
# Boost 1.74's Asio looks for clang's coroutines in libc++ only; with libstdc++ (the fuzz builds)
# they are there all the same.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_definitions(quil_options INTERFACE BOOST_ASIO_HAS_CO_AWAIT=1
                                                      BOOST_ASIO_HAS_STD_COROUTINE=1)
endif()

# quil_library(name SOURCES ... DEPS ...): one static library per folder of src/.
function(quil_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC quil_options ${ARG_DEPS})
endfunction()
