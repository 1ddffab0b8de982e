# SPDX-License-Identifier: MIT
# The fuzz targets. Each <name>_fuzzer.cpp defines LLVMFuzzerTestOneInput and
# has a seed corpus in corpus/<name>/. Included by fuzz/CMakeLists.txt (the
# libFuzzer build) and by tests/reliability (the corpus replayed as a test in
# every build).
include_guard(GLOBAL)

set(STATICHEX_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(STATICHEX_FUZZ_TARGETS gen_static_hex_str image_parse_request base64_decode hex_reader csv_reader bytestring bignum srp_exchange sha512)
# Targets that compare against GMP or libcrypto are built only where those
# exist; hex_reader (the command-line tool's reader) only with the tools.
# csv_reader compiles the tool's CSV reader into the target itself.
set(STATICHEX_FUZZ_ORACLE_TARGETS sha512 bignum srp_exchange)

if(NOT CMAKE_CROSSCOMPILING)
  find_package(OpenSSL COMPONENTS Crypto)
  find_path(STATICHEX_FUZZ_GMP_INCLUDE_DIR gmp.h)
  find_library(STATICHEX_FUZZ_GMP_LIBRARY gmp)
  if(OpenSSL_FOUND AND STATICHEX_FUZZ_GMP_INCLUDE_DIR AND STATICHEX_FUZZ_GMP_LIBRARY)
    add_library(statichex_fuzz_oracles INTERFACE)
    target_include_directories(statichex_fuzz_oracles INTERFACE ${STATICHEX_FUZZ_GMP_INCLUDE_DIR})
    target_link_libraries(statichex_fuzz_oracles INTERFACE
      ${STATICHEX_FUZZ_GMP_LIBRARY} OpenSSL::Crypto)
  endif()
endif()

# statichex_fuzz_buildable(name out_var): whether target name can be built here.
function(statichex_fuzz_buildable name out_var)
  if(name IN_LIST STATICHEX_FUZZ_ORACLE_TARGETS AND NOT TARGET statichex_fuzz_oracles)
    set(${out_var} OFF PARENT_SCOPE)
  elseif(name STREQUAL "hex_reader" AND NOT TARGET statichex_hex_reader)
    set(${out_var} OFF PARENT_SCOPE)
  else()
    set(${out_var} ON PARENT_SCOPE)
  endif()
endfunction()

# statichex_fuzz_sources(executable name): gives the executable the sources
# and libraries of fuzz target name.
function(statichex_fuzz_sources exe name)
  target_sources(${exe} PRIVATE ${STATICHEX_FUZZ_DIR}/${name}_fuzzer.cpp)
  target_include_directories(${exe} PRIVATE ${STATICHEX_FUZZ_DIR})
  target_link_libraries(${exe} PRIVATE statichex_testable)
  if(name IN_LIST STATICHEX_FUZZ_ORACLE_TARGETS)
    target_link_libraries(${exe} PRIVATE statichex_fuzz_oracles)
  endif()
  if(name STREQUAL "hex_reader")
    target_link_libraries(${exe} PRIVATE statichex_hex_reader)
  endif()
  if(name STREQUAL "csv_reader")
    # The tool's CSV reader depends on nothing; it is compiled in directly.
    target_sources(${exe} PRIVATE ${STATICHEX_FUZZ_DIR}/../tools/statichex/common/csv_reader.cpp)
    target_include_directories(${exe} PRIVATE ${STATICHEX_FUZZ_DIR}/../tools)
  endif()
endfunction()
