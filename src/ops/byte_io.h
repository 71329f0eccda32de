// Byte order helpers and an owned output block for the container parsers
// of src/ops. Internal to src/ops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

inline uint32_t load_be32(const unsigned char* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline uint32_t load_le32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

inline void store_be32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

inline void store_le32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// A block from malloc, sized once, filled front to back, then handed over
// with release(); freed on destruction otherwise, so an early return leaves
// nothing behind.
struct byte_block {
    unsigned char* data = nullptr;
    size_t size = 0;
    size_t used = 0;

    byte_block() = default;
    byte_block(const byte_block&) = delete;
    byte_block& operator=(const byte_block&) = delete;
    ~byte_block() { free(data); }

    [[nodiscard]] bool allocate(size_t n)
    {
        data = static_cast<unsigned char*>(malloc(n ? n : 1));
        size = data ? n : 0;
        return data != nullptr;
    }
    // Callers size the block for everything they put; the check keeps a
    // miscount from writing past it.
    [[nodiscard]] bool put(const void* src, size_t n)
    {
        if (n > size - used) return false;
        if (n) memcpy(data + used, src, n);
        used += n;
        return true;
    }
    unsigned char* release(size_t* len)
    {
        *len = used;
        unsigned char* p = data;
        data = nullptr;
        size = used = 0;
        return p;
    }
};

// The ICC header's own size field: the first four bytes, big-endian.
inline constexpr size_t k_icc_header_size = 128;
