#pragma once

#include <cstddef>

// Memory for bytes to come, aligned to alignment (a power of two that divides size), not touched
// yet, so not resident yet; the system is asked to back it with huge pages where it can. Null when
// the system has no memory to give. Freed with free_large_block().
void* allocate_large_block(std::size_t alignment, std::size_t size) noexcept;
void free_large_block(void* block) noexcept;
