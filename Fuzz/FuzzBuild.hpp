// Included first in every file of the fuzz build (see the top CMakeLists.txt). Clang's CPU feature test knows
// fewer names than GCC's (no "f16c" in clang 16), so the fuzz build reports no optional CPU feature at all: the
// portable kernels run, which is what fuzzing exercises anyway.
#pragma once

#define __builtin_cpu_supports(feature) 0
