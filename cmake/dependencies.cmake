# Libraries from Debian packages, found through pkg-config.
find_package(PkgConfig REQUIRED)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1>=0.2)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8>=10.40)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl>=7.80)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc>=70)
pkg_check_modules(CRYPTO REQUIRED IMPORTED_TARGET libcrypto>=3.0)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)

add_library(oog_deps INTERFACE)
target_link_libraries(oog_deps INTERFACE PkgConfig::YAML PkgConfig::PCRE2
  PkgConfig::CURL PkgConfig::ICU PkgConfig::CRYPTO Threads::Threads anl)
