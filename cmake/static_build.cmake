# TESSELLON_STATIC: one self-contained static-pie binary, as the release
# tarballs, RPMs and image ship it (scripts/release). Included before the
# library lookups: every library below is then found as its archive.
#
# The libpq found must be one built without GSSAPI and LDAP (Debian's own
# libpq.a needs both, and Debian ships no static Kerberos); scripts/release
# builds it and points PostgreSQL_LIBRARY and PostgreSQL_INCLUDE_DIR at it.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
# Nothing is loaded at run time, so nothing is searched for either: a
# static-pie binary with a DT_RUNPATH crashes in glibc's self-relocation.
set(CMAKE_SKIP_RPATH ON)
# -static-pie alone: with -static-libstdc++ GCC 12 links libc dynamically.
add_link_options(-static-pie)

# Called once every library target exists.
function(tessellon_static_link target)
  # Debian's yaml-cpp package configuration names the shared library only.
  find_library(TESSELLON_YAML_CPP_ARCHIVE NAMES libyaml-cpp.a REQUIRED)
  set_target_properties(yaml-cpp PROPERTIES IMPORTED_LOCATION_NONE "${TESSELLON_YAML_CPP_ARCHIVE}"
    IMPORTED_LOCATION "${TESSELLON_YAML_CPP_ARCHIVE}")
  # The archive's own dependencies, which a shared libpq would have carried.
  set_property(TARGET PostgreSQL::PostgreSQL APPEND PROPERTY INTERFACE_LINK_LIBRARIES
    OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src/platform/nss/files_only.cpp)
endfunction()
