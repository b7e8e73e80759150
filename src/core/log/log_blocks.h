#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

// The containers the log's store keeps its lines and bytes in. Neither ever moves what it holds
// to grow, so a log of any length never pays for copying all of it at once.

// A sequence of plain records that grows in fixed-size blocks: appending never moves what is
// already there, so a log of any length never pays for copying all of it at once. A block is
// resident only as far as it is filled. Random access costs a shift and a mask.
template <typename T, std::size_t BlockShift = 16> class BlockVector {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    static constexpr std::size_t block_elements = std::size_t{1} << BlockShift;

    BlockVector() = default;
    BlockVector(BlockVector&&) noexcept = default;
    BlockVector& operator=(BlockVector&&) noexcept = default;

    std::size_t size() const { return _size; }
    bool empty() const { return _size == 0; }
    T& operator[](std::size_t i) { return _blocks[i >> BlockShift][i & (block_elements - 1)]; }
    const T& operator[](std::size_t i) const
    {
        return _blocks[i >> BlockShift][i & (block_elements - 1)];
    }
    T& back() { return (*this)[_size - 1]; }
    const T& back() const { return (*this)[_size - 1]; }
    void push_back(const T& value)
    {
        if ((_size >> BlockShift) == _blocks.size()) {
            // Untouched memory: the pages become resident as records fill them.
            auto* block = static_cast<T*>(std::malloc(block_elements * sizeof(T)));
            if (!block)
                throw std::bad_alloc();
            _blocks.emplace_back(block);
        }
        std::memcpy(&(*this)[_size++], &value, sizeof(T));
    }
    // The `removed` elements from `at` on make way for `added` ones, copies of `value`; every
    // later element moves once.
    void splice(std::size_t at, std::size_t removed, std::size_t added, const T& value)
    {
        if (added > removed) {
            const std::size_t old_size = _size;
            for (std::size_t n = added - removed; n > 0; --n)
                push_back(value);
            for (std::size_t i = old_size; i > at + removed; --i)
                (*this)[i - 1 + added - removed] = (*this)[i - 1];
        } else if (removed > added) {
            for (std::size_t i = at + removed; i < _size; ++i)
                (*this)[i - removed + added] = (*this)[i];
            _size -= removed - added;
        }
        for (std::size_t i = at; i < at + added; ++i)
            (*this)[i] = value;
    }
    void clear()
    {
        _blocks = decltype(_blocks)();
        _size = 0;
    }
    std::size_t bytes_held() const
    {
        return _size * sizeof(T) + _blocks.capacity() * sizeof(void*);
    }

private:
    struct Free {
        void operator()(T* block) const noexcept { std::free(block); }
    };
    std::vector<std::unique_ptr<T[], Free>> _blocks; // pointers only: its growth copies little
    std::size_t _size = 0;
};

// Records kept by number: a number, once given, stays with its record until it is released, so
// other records can name it however lines come and go around them. Released numbers are given
// again.
template <typename T> class SlotVector {
public:
    std::size_t add(T value)
    {
        if (_free.empty()) {
            _slots.push_back(std::move(value));
            return _slots.size() - 1;
        }
        const std::size_t slot = _free.back();
        _free.pop_back();
        _slots[slot] = std::move(value);
        return slot;
    }
    // The record, its number given back.
    T take(std::size_t slot)
    {
        T value = std::move(_slots[slot]);
        _slots[slot] = T();
        _free.push_back(slot);
        return value;
    }
    void release(std::size_t slot) { take(slot); }
    T& operator[](std::size_t slot) { return _slots[slot]; }
    const T& operator[](std::size_t slot) const { return _slots[slot]; }
    void clear()
    {
        _slots = std::vector<T>();
        _free = std::vector<std::size_t>();
    }
    // Every record, the released ones (empty) included.
    const std::vector<T>& all() const { return _slots; }
    std::size_t bytes_held() const
    {
        return _slots.capacity() * sizeof(T) + _free.capacity() * sizeof(std::size_t);
    }

private:
    std::vector<T> _slots;
    std::vector<std::size_t> _free;
};

// Bytes written once into large blocks that never move. A position is block << 24 | offset.
// Records ("segments") never straddle blocks: a segment that does not fit in what is left of a
// block starts the next one, and a zero byte marks the rest of a block unused. A segment larger
// than a block gets a block of its own size.
class SegmentStream {
public:
    static constexpr int offset_bits = 24;
    static constexpr std::size_t block_bytes = std::size_t{1} << offset_bits;

    SegmentStream() = default;
    SegmentStream(SegmentStream&&) = default;
    SegmentStream& operator=(SegmentStream&&) = default;

    std::uint64_t end() const { return _end; }
    // Where a segment of `length` bytes at `where` ends: one that fills the rest of its block, or
    // has a block of its own, ends at the next block.
    static std::uint64_t after(std::uint64_t where, std::uint64_t length)
    {
        return (where & (block_bytes - 1)) + length >= block_bytes
            ? ((where >> offset_bits) + 1) << offset_bits
            : where + length;
    }
    // Room for `bytes` contiguous bytes at the end; returns where they go.
    std::uint64_t reserve(std::size_t bytes);
    std::uint8_t* at(std::uint64_t where) const
    {
        return _blocks[static_cast<std::size_t>(where >> offset_bits)].get()
            + (where & (block_bytes - 1));
    }
    // Where the next segment at or after `where` starts: past an unused rest of a block.
    std::uint64_t next_segment(std::uint64_t where) const;
    void clear();
    std::size_t bytes_held() const;

private:
    struct FreeBlock {
        void operator()(std::uint8_t* block) const noexcept;
    };
    std::vector<std::unique_ptr<std::uint8_t[], FreeBlock>> _blocks;
    std::vector<std::size_t> _block_sizes;
    std::uint64_t _end = 0;
};
