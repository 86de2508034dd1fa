#pragma once

// Headered and packed logs, built in the tests with zlib itself.

#include "GymFile.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>

namespace vorlane::test {

// The header's fields to write; here its text fields hold the raw bytes (Windows-1252), each cut
// or NUL-padded to its size.
using HeaderFields = GymHeader;

inline std::vector<std::uint8_t> GymHeaderBytes(const HeaderFields& fields)
{
    std::vector<std::uint8_t> header = {'G', 'Y', 'M', 'X'};
    const auto text = [&header](const std::string& value, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i)
            header.push_back(i < value.size() ? static_cast<std::uint8_t>(value[i]) : 0);
    };
    const auto littleEndian = [&header](std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8)
            header.push_back(static_cast<std::uint8_t>(value >> shift));
    };
    text(fields.title, 32);
    text(fields.game, 32);
    text(fields.copyright, 32);
    text(fields.emulator, 32);
    text(fields.dumper, 32);
    text(fields.comment, 256);
    littleEndian(fields.loopStart);
    littleEndian(fields.packedSize);
    return header;
}

// One deflate stream with the zlib wrapper (windowBits 15) or the gzip one (15 + 16).
inline std::vector<std::uint8_t> Deflate(const std::vector<std::uint8_t>& data, int windowBits)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY),
              Z_OK);
    std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(data.size())) + 32);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline std::vector<std::uint8_t> ZlibPack(const std::vector<std::uint8_t>& data)
{
    return Deflate(data, 15);
}

inline std::vector<std::uint8_t> GzipPack(const std::vector<std::uint8_t>& data)
{
    return Deflate(data, 15 + 16);
}

// `commands` behind a header that declares them stored as they are.
inline std::vector<std::uint8_t> PlainHeadered(const std::vector<std::uint8_t>& commands,
                                               HeaderFields fields = {})
{
    fields.packedSize = 0;
    return Concat({GymHeaderBytes(fields), commands});
}

// `packed` behind a header that declares `declared` unpacked bytes.
inline std::vector<std::uint8_t> PackedHeadered(const std::vector<std::uint8_t>& packed,
                                                std::uint32_t declared, HeaderFields fields = {})
{
    fields.packedSize = declared;
    return Concat({GymHeaderBytes(fields), packed});
}

} // namespace vorlane::test
