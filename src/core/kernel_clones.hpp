#pragma once
// The attribute that builds a loop carrying a great many bytes for AVX2 too,
// picked at load time where the processor has it. Internal.
//
// Builds whose tools start before the loader resolves ifuncs (ThreadSanitizer),
// and clang, which takes no noinline beside the clones, build the loop once.
//
// The AVX2 form returns with the upper halves of the vector registers
// cleared (vzeroupper), which the legacy SSE code around it needs: the
// compiler inserts it wherever the function wrote a 256-bit register, as its
// own vector loops do. It does not for 256-bit instructions that only read
// memory and give 128 bits, so hand-written vector code clears them itself.
#if defined(NURVEL_NO_KERNEL_CLONES) || defined(__clang__)
#define NURVEL_KERNEL_CLONES
#else
#define NURVEL_KERNEL_CLONES gnu::target_clones("default", "avx2"),
#endif
