# The recipe key's needs: libcrypto for SHA-256, and the build identity, generated from the
# translator's sources, the compile flags and the code generator's version whenever one of them
# changes (make_build_id.cmake). Included by the translation library's CMakeLists.txt.
find_package(OpenSSL REQUIRED)
target_link_libraries(quimbo_translate PUBLIC OpenSSL::Crypto)

if(NOT DEFINED LLVM_PACKAGE_VERSION)
  find_package(LLVM 16 CONFIG REQUIRED HINTS /usr/lib/llvm-16/lib/cmake/llvm)
endif()

file(GLOB_RECURSE quimbo_key_sources CONFIGURE_DEPENDS
  "${CMAKE_CURRENT_SOURCE_DIR}/*.hpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.def")
list(FILTER quimbo_key_sources EXCLUDE REGEX "^${CMAKE_BINARY_DIR}/")
list(APPEND quimbo_key_sources "${PROJECT_SOURCE_DIR}/product/cpu/isa/insn_ops.def")

# The flags: the compiler, the standard, the build type's and the directory's flags, and (when
# the build is generated) the library's own options and definitions, wherever they were set.
string(TOUPPER "${CMAKE_BUILD_TYPE}" quimbo_key_config)
get_directory_property(quimbo_key_options COMPILE_OPTIONS)
get_directory_property(quimbo_key_defs COMPILE_DEFINITIONS)
string(JOIN " " quimbo_key_flags
  "${CMAKE_CXX_COMPILER_ID}" "${CMAKE_CXX_COMPILER_VERSION}" "c++${CMAKE_CXX_STANDARD}" "${CMAKE_BUILD_TYPE}"
  "${CMAKE_CXX_FLAGS}" "${CMAKE_CXX_FLAGS_${quimbo_key_config}}" ${quimbo_key_options} ${quimbo_key_defs})

set(quimbo_key_target_flags
  "$<JOIN:$<TARGET_PROPERTY:quimbo_translate,COMPILE_OPTIONS>, > | $<JOIN:$<TARGET_PROPERTY:quimbo_translate,COMPILE_DEFINITIONS>, >")

# The list of files goes on the command line as a digest: a deleted source changes no file the
# command depends on, but it changes the command, so the identity is derived again.
list(SORT quimbo_key_sources)
string(SHA256 quimbo_key_list "${quimbo_key_sources}")

set(quimbo_key_header "${CMAKE_CURRENT_BINARY_DIR}/generated/translate/key/build_id.hpp")
add_custom_command(
  OUTPUT "${quimbo_key_header}"
  COMMAND "${CMAKE_COMMAND}" "-DPRODUCT_DIR=${PROJECT_SOURCE_DIR}/product" "-DOUTPUT=${quimbo_key_header}"
          "-DFLAGS=${quimbo_key_flags} | ${quimbo_key_target_flags}" "-DLLVM_VERSION=${LLVM_PACKAGE_VERSION}"
          "-DEXCLUDE_DIR=${CMAKE_BINARY_DIR}" "-DSOURCE_LIST=${quimbo_key_list}"
          -P "${CMAKE_CURRENT_SOURCE_DIR}/key/make_build_id.cmake"
  DEPENDS ${quimbo_key_sources} "${CMAKE_CURRENT_SOURCE_DIR}/key/make_build_id.cmake"
  COMMENT "Deriving the translator's build identity"
  VERBATIM)
target_sources(quimbo_translate PRIVATE "${quimbo_key_header}")
target_include_directories(quimbo_translate PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/generated")
