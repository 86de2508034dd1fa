#pragma once

// The walk of a VgmSource, shared by its two files: VgmSource.cpp takes the file part by part
// (header, data, tag) and moves the time on; VgmCommandWalk.cpp walks the commands, the hot loop.

#include "formats/vgm/DacStreams.h"
#include "formats/vgm/FrameClock.h"
#include "formats/vgm/Gd3Gatherer.h"
#include "formats/vgm/PcmBank.h"
#include "formats/vgm/VgmInput.h"
#include "formats/vgm/VgmSource.h"
#include "vorlane/Error.h"

#include <cstdint>
#include <limits>
#include <string>

namespace vorlane {

namespace vgm {

constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();

enum class Phase { Header, BeforeData, Data, Tag, Done };

// Why the walk over commands stopped.
enum class WalkStop {
    Limit,     // the end of the bytes it could walk, the output's room, or a mark
    CatchUp,   // time moved on where frames or stream writes need more room or care
    Shortage,  // a command the bytes at hand cut short
    Block,     // a data block begins
    Stream,    // a DAC stream command
    End,       // the end command
};

// A data block on its way into the bank (or over it).
struct BlockIntake {
    std::uint64_t left = 0;
    std::uint64_t start = 0; // the block's command, for messages
    std::uint64_t size = 0;
    bool kept = false;
};

struct HotWalk;

} // namespace vgm

class VgmSource::Walk {
public:
    Walk(NextChunk next, std::uint64_t fileSize, double frameRate, const char* where,
         VgmSamples samples);

    ByteView Next(ByteView carry);

    SongInfo song;
    VgmInfo info;

private:
    // VgmSource.cpp: the file part by part.
    ByteView Walked(ByteView carry);
    void DrainAfter(const VorlaneError& error);
    void ReadHeader();
    void FindDataEnd(const VgmHeader& header);
    void SetMarks(const VgmHeader& header);
    void SetFrameRate(double frameRate);
    void SkipToData();
    void StepData(std::uint8_t*& out);
    void BeginBlock(const std::uint8_t* command);
    void TakeBlock();
    std::uint64_t NextMark() const;
    void PassMark();
    void EndData(bool endCommand);
    bool SkipTo(std::uint64_t position);
    void ReadTag();
    [[noreturn]] void ThrowCut(std::uint8_t command, std::uint64_t position) const;
    [[noreturn]] void ThrowBlockOutside(std::uint64_t start, std::uint64_t size,
                                        const std::string& why) const;

    // Time and its writes.
    bool EmitFramesTo(std::uint8_t*& out, std::uint64_t sample);
    bool CatchUp(std::uint8_t*& out);

    // VgmCommandWalk.cpp: the commands.
    vgm::WalkStop WalkCommands(std::uint8_t*& out);
    vgm::HotWalk StartHot(std::uint8_t* out);
    void Keep(const vgm::HotWalk& hot, std::uint8_t*& out);
    bool CrossFrames(vgm::HotWalk& hot);
    bool SkipDacRun(vgm::HotWalk& hot);
    bool CopyDacRun(vgm::HotWalk& hot);
    int SampleBeyondFront(std::uint64_t position);
    void WriteBankByte(vgm::HotWalk& hot);
    vgm::WalkStop OtherCommand(vgm::HotWalk& hot, std::uint8_t command, std::size_t length);
    [[noreturn]] void ThrowUnknown(std::uint8_t command, std::uint64_t position) const;

    std::uint64_t fileSize_;
    double frameRateAsked_;
    const char* where_;
    bool samples_; // the DAC writes are handed over
    vgm::Phase phase_ = vgm::Phase::Header;
    vgm::VgmInput input_;

    Bytes out_;
    std::uint8_t* outLimit_ = nullptr; // where a piece of writes is full
    std::uint8_t* bufEnd_ = nullptr;   // the room for the last command's writes

    // Time: the walk's sample, and the sample it must reach before the next command.
    std::uint64_t now_ = 0;
    std::uint64_t until_ = 0;
    vgm::FrameClock clock_;

    std::uint64_t dataEnd_ = vgm::kUnknown;
    std::uint64_t loopAt_ = 0;   // 0 once passed, or none
    std::uint64_t tagMark_ = 0;  // the tag's start while the walk may still reach it

    vgm::PcmBank bank_;
    std::uint64_t bankPos_ = 0; // the 0x8n commands' place in the bank
    vgm::BlockIntake block_;
    vgm::DacStreams streams_;
    vgm::Gd3Gatherer tag_;
};

} // namespace vorlane
