#pragma once

// The DAC streams of the commands 0x90-0x95: up to 255 players that write the PCM bank to the
// YM2612's DAC, each at its own frequency, interleaved with the commands in the order their
// writes fall due.

#include "formats/vgm/PcmBank.h"
#include "formats/vgm/VgmSource.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace vorlane::vgm {

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

class DacStreams {
public:
    // `keep`: streams to the DAC play (else only their commands are counted in `info`).
    DacStreams(PcmBank& bank, VgmInfo& info, bool keep) : bank_(bank), info_(info), keep_(keep) {}

    // A stream command (0x90-0x95, its bytes at hand) at sample `now`.
    void Command(const std::uint8_t* command, std::uint64_t now);

    bool playing() const { return count_ != 0; }
    // The sample of the next write due, kNever when none is.
    std::uint64_t nextTime() const { return due_.empty() ? kNever : due_.back().time; }

    // The writes due before sample `limit`, in the order they fall due (at one sample, in the
    // order the streams started), each a log command 01 2A nn into `out` while at least four
    // bytes of room are left before `end`. Gives the sample of the last write taken (made, or
    // found past the bank's end), or `last` when none was.
    std::uint64_t WriteDue(std::uint8_t*& out, const std::uint8_t* end, std::uint64_t limit,
                           std::uint64_t last);

private:
    static constexpr std::size_t kStreams = 255;
    static constexpr std::uint8_t kNone = 0xFF; // no stream: the id that means all of them

    struct Stream {
        bool toDac = false;     // set up for the first YM2612's DAC: port 0, register 0x2A
        bool fromBank = false;  // reads the YM2612 PCM bank (data bank 0x00)
        bool playing = false;
        bool loop = false;
        bool reverse = false;
        std::uint8_t step = 1;
        std::uint8_t stepBase = 0;
        std::uint32_t frequency = 0; // writes a second
        std::uint64_t position = 0;  // in the bank, of the next write
        std::uint64_t left = 0;      // writes left in this pass
        std::uint64_t passFirst = 0; // where a pass starts, and its writes, for a loop
        std::uint64_t passWrites = 0;
        // The k-th write since the stream was last timed falls on sample anchor + k * 44100 /
        // rate, rounded down: counted on by the whole samples between writes and the rest.
        std::uint32_t rate = 0;      // writes a second, at most one a sample
        std::uint32_t gapWhole = 0;  // 44100 / rate
        std::uint32_t gapRest = 0;   // 44100 % rate
        std::uint32_t rest = 0;      // the rests so far, less the whole samples they made
        std::uint64_t nextTime = 0;  // the sample of the next write
        std::uint64_t started = 0;   // when it started, among the starts: first at a tie
        std::uint8_t before = kNone; // its neighbours in the list of its next write
        std::uint8_t after = kNone;
    };

    void Start(std::uint8_t id, const std::uint8_t* command, std::uint64_t now);
    void StartBlock(std::uint8_t id, const std::uint8_t* command, std::uint64_t now);
    void Play(std::uint8_t id, std::uint64_t now, std::uint64_t first, std::uint64_t writes,
              bool reverse, bool loop);
    void Stop(std::uint8_t id);
    void Retime(Stream& stream, std::uint64_t now);
    // Writes the stream's byte and moves it on; false when it stopped.
    bool Step(Stream& stream, std::uint8_t*& out);

    // The playing streams by the sample of their next write: one list for each such sample, its
    // streams linked in the order they started, the lists latest first so that the next due is
    // the last one. Streams that play in step (the usual case) share a list, and each write
    // costs a step along it and a link at the end of the next, not a search among all streams.
    struct Due {
        std::uint64_t time;
        std::uint8_t first;
        std::uint8_t last;
    };
    void Enter(std::uint8_t id);
    void Leave(std::uint8_t id);
    std::vector<Due>::iterator ListAt(std::uint64_t time);

    PcmBank& bank_;
    VgmInfo& info_;
    bool keep_;
    std::array<Stream, kStreams> streams_{};
    std::vector<Due> due_;
    std::size_t count_ = 0; // streams playing
    std::uint64_t starts_ = 0;
};

} // namespace vorlane::vgm
