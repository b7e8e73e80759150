#include "core/log/log_blocks.h"

#include "core/base/large_block.h"

#include <algorithm>

namespace {

constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

// A block of memory for bytes to come, not touched yet, so not resident yet. It asks for huge
// pages: a flood then costs the UI thread one page fault per 2 MiB instead of one per 4 KiB,
// which in a virtual machine is the larger part of taking the bytes in. (The line records keep
// to ordinary pages: a huge page each would hold up to 2 MiB more than a short log needs.)
std::uint8_t* new_block(std::size_t size)
{
    void* block = allocate_large_block(huge_page_bytes, size);
    if (!block)
        throw std::bad_alloc();
    return static_cast<std::uint8_t*>(block);
}

} // namespace

void SegmentStream::FreeBlock::operator()(std::uint8_t* block) const noexcept
{
    free_large_block(block);
}

std::uint64_t SegmentStream::reserve(std::size_t bytes)
{
    const auto block = static_cast<std::size_t>(_end >> offset_bits);
    const auto offset = static_cast<std::size_t>(_end & (block_bytes - 1));
    const bool fits = block < _blocks.size() && _block_sizes[block] - offset >= bytes;
    if (!fits) {
        if (block < _blocks.size() && offset < _block_sizes[block])
            *at(_end) = 0; // the rest of this block stays unused
        const std::size_t size = std::max(
            block_bytes, (bytes + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes);
        _blocks.emplace_back(new_block(size));
        _block_sizes.push_back(size);
        _end = static_cast<std::uint64_t>(_blocks.size() - 1) << offset_bits;
    }
    const std::uint64_t where = _end;
    if (bytes >= block_bytes - (_end & (block_bytes - 1)))
        _end = ((_end >> offset_bits) + 1) << offset_bits; // a block filled, or one of its own
    else
        _end += bytes;
    return where;
}

std::uint64_t SegmentStream::next_segment(std::uint64_t where) const
{
    const auto block = static_cast<std::size_t>(where >> offset_bits);
    if (block >= _blocks.size())
        return where;
    const auto offset = static_cast<std::size_t>(where & (block_bytes - 1));
    if (offset < _block_sizes[block] && *at(where) != 0)
        return where;
    return static_cast<std::uint64_t>(block + 1) << offset_bits;
}

void SegmentStream::clear()
{
    _blocks = decltype(_blocks)();
    _block_sizes = decltype(_block_sizes)();
    _end = 0;
}

std::size_t SegmentStream::bytes_held() const
{
    if (_blocks.empty())
        return 0;
    std::size_t total = 0;
    for (std::size_t i = 0; i + 1 < _block_sizes.size(); ++i)
        total += _block_sizes[i];
    // The last block holds what it was filled to, in huge pages.
    const auto last = static_cast<std::size_t>(_end >> offset_bits) < _blocks.size()
        ? static_cast<std::size_t>(_end & (block_bytes - 1))
        : _block_sizes.back();
    return total + (last + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes;
}
