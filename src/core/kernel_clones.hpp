#pragma once
// The attribute that builds a loop carrying a great many bytes for AVX2 too,
// picked at load time where the processor has it. Internal.
//
// Builds whose tools start before the loader resolves ifuncs (ThreadSanitizer),
// and clang, which takes no noinline beside the clones, build the loop once.
#if defined(NURVEL_NO_KERNEL_CLONES) || defined(__clang__)
#define NURVEL_KERNEL_CLONES
#else
#define NURVEL_KERNEL_CLONES gnu::target_clones("default", "avx2"),
#endif
