#include "Platform/CoreML/ThreadPolicy.hpp"

// The thread settings' start hook. It is linked into every program that uses the runtime, never into a shared
// library: the C library runs the hooks of .preinit_array only for the program itself, and those run before any
// library's initialisers, OpenMP's among them.
extern "C" [[gnu::used, gnu::section(".preinit_array")]] void (*const coreml_thread_policy_start)(int, char**, char**) =
    coreml::configureOpenMPAtStart;
