#include "core/base/large_block.h"

#include <sys/mman.h>

#include <cstdlib>

void* allocate_large_block(std::size_t alignment, std::size_t size) noexcept
{
    void* block = std::aligned_alloc(alignment, size);
    if (block)
        ::madvise(block, size, MADV_HUGEPAGE); // only advice: without huge pages it still works
    return block;
}

void free_large_block(void* block) noexcept
{
    std::free(block);
}
