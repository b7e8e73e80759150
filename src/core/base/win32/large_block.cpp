#include "core/base/large_block.h"

#include <malloc.h>

// Windows's C runtime has no aligned_alloc; its own aligned allocation takes the same role. Large
// pages need a privilege a desktop user rarely holds, so ordinary pages back the block.
void* allocate_large_block(std::size_t alignment, std::size_t size) noexcept
{
    return ::_aligned_malloc(size, alignment);
}

void free_large_block(void* block) noexcept
{
    ::_aligned_free(block);
}
