# LLVM's linker where it is installed (scripts/install-deps installs it): it links the large sanitizer test
# programs several times faster than the GNU linker. Debian's lld 14 has no --require-defined; --undefined
# pulls the defining object out of its archive in the same way (ONDREL_LINK_REQUIRE_DEFINED).
find_program(ONDREL_LLD ld.lld)
if(ONDREL_LLD)
  add_link_options(-fuse-ld=lld)
  set(ONDREL_LINK_REQUIRE_DEFINED --undefined)
else()
  set(ONDREL_LINK_REQUIRE_DEFINED --require-defined)
endif()
