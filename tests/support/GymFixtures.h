#pragma once

// Headered and packed logs, built in the tests with zlib itself.

#include "formats/gym/GymFile.h"
#include "support/TestUtil.h"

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

// A headered log whose commands unpack to `unpacked` bytes of key-ons (01 28 F0), the last one or
// two bytes frame bytes where 3 doesn't divide it, packed about a thousand to one: one block of
// 3 MiB of key-ons deflated and closed with a full flush, which makes every copy of it the same
// bytes, repeated; then the rest and the checksum of the whole. Built in a moment, where
// deflating a gigabyte takes minutes.
inline std::vector<std::uint8_t> PackedKeyOns(std::uint32_t unpacked)
{
    constexpr std::size_t kBlock = std::size_t{3} << 20;
    std::vector<std::uint8_t> block;
    block.reserve(kBlock);
    while (block.size() < kBlock) block.insert(block.end(), {0x01, 0x28, 0xF0});
    const std::size_t blocks = unpacked / kBlock;
    std::vector<std::uint8_t> rest(block.begin(),
                                   block.begin() + static_cast<std::ptrdiff_t>(unpacked % kBlock / 3 * 3));
    rest.resize(unpacked % kBlock, 0x00);

    const auto rawDeflate = [](const std::vector<std::uint8_t>& data, int flush) {
        z_stream z{};
        EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
        std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(data.size())) + 64);
        z.next_in = const_cast<Bytef*>(data.data());
        z.avail_in = static_cast<uInt>(data.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        EXPECT_NE(deflate(&z, flush), Z_STREAM_ERROR);
        out.resize(z.total_out);
        deflateEnd(&z);
        return out;
    };
    const auto segment = rawDeflate(block, Z_FULL_FLUSH);
    const auto last = rawDeflate(rest, Z_FINISH);
    const uLong blockSum = adler32(adler32(0, nullptr, 0), block.data(), static_cast<uInt>(block.size()));
    uLong sum = adler32(0, nullptr, 0);
    for (std::size_t i = 0; i < blocks; ++i) sum = adler32_combine(sum, blockSum, static_cast<z_off_t>(kBlock));
    sum = adler32(sum, rest.data(), static_cast<uInt>(rest.size()));

    std::vector<std::uint8_t> stream = {0x78, 0xDA};
    stream.reserve(2 + blocks * segment.size() + last.size() + 4);
    for (std::size_t i = 0; i < blocks; ++i) stream.insert(stream.end(), segment.begin(), segment.end());
    stream.insert(stream.end(), last.begin(), last.end());
    for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<std::uint8_t>(sum >> shift));
    return PackedHeadered(stream, unpacked);
}

} // namespace vorlane::test
