// The instruction sets of a file's vector kernels, named once in the file itself and taken by GCC and clang
// alike: ONDREL_KERNEL_TARGET_BEGIN("avx2,fma") ... ONDREL_KERNEL_TARGET_END compiles every function between
// the two for those instruction sets (GCC's target pragma; clang, which ignores that pragma, gets the same
// target attribute on each function). The code outside stays portable, so only callers that checked the CPU
// reach the kernels.
#pragma once

#define ONDREL_KERNEL_PRAGMA(text) _Pragma(#text)

#if defined(__clang__)
#define ONDREL_KERNEL_TARGET_BEGIN(isa)                                                                      \
    ONDREL_KERNEL_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define ONDREL_KERNEL_TARGET_END ONDREL_KERNEL_PRAGMA(clang attribute pop)
#else
#define ONDREL_KERNEL_TARGET_BEGIN(isa) ONDREL_KERNEL_PRAGMA(GCC push_options) ONDREL_KERNEL_PRAGMA(GCC target(isa))
#define ONDREL_KERNEL_TARGET_END ONDREL_KERNEL_PRAGMA(GCC pop_options)
#endif
