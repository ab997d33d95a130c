# Libraries from Debian's packages (scripts/setup.sh installs them).
find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(CURL REQUIRED)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)

# tl::expected is header-only; Debian ships it without a CMake package.
find_path(QUIL_TL_EXPECTED_INCLUDE tl/expected.hpp REQUIRED)
add_library(tl_expected INTERFACE)
target_include_directories(tl_expected SYSTEM INTERFACE ${QUIL_TL_EXPECTED_INCLUDE})
