# LLVM's linker where it is installed (scripts/install-deps installs it): it links the large sanitizer test
# programs several times faster than the GNU linker.
find_program(ONDREL_LLD ld.lld)
if(ONDREL_LLD)
  add_link_options(-fuse-ld=lld)
endif()
