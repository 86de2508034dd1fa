#include "formats/vgm/DacStreams.h"

#include "chips/Ym2612.h"
#include "formats/vgm/VgmCommands.h"
#include "formats/vgm/VgmOutput.h"
#include "stream/ByteReader.h"

#include <algorithm>

namespace vorlane::vgm {

namespace {

// The chip type of the YM2612, the id that means "every stream" (or none), the flags of a start.
constexpr std::uint8_t kStreamChipYm2612 = 0x02;
constexpr std::uint8_t kStreamAll = 0xFF;
constexpr std::uint32_t kStartOffsetKeep = 0xFFFFFFFF;
constexpr std::uint8_t kLengthModeBits = 0x0F;
constexpr std::uint8_t kLengthPosition = 0; // only moves the stream's place in the data
constexpr std::uint8_t kLengthCommands = 1;
constexpr std::uint8_t kLengthMilliseconds = 2;
constexpr std::uint8_t kLengthToEnd = 3;
constexpr std::uint8_t kStartReverse = 0x10;
constexpr std::uint8_t kStartLoop = 0x80;
constexpr std::uint8_t kFastLoop = 0x01;
constexpr std::uint8_t kFastReverse = 0x10;

} // namespace

// The list of `time`, or where it would stand.
std::vector<DacStreams::Due>::iterator DacStreams::ListAt(std::uint64_t time)
{
    return std::lower_bound(due_.begin(), due_.end(), time,
                            [](const Due& due, std::uint64_t at) { return due.time > at; });
}

// Into the list of its next write, after the streams there that started before it.
void DacStreams::Enter(std::uint8_t id)
{
    const Stream& stream = streams_[id];
    auto list = ListAt(stream.nextTime);
    if (list == due_.end() || list->time != stream.nextTime) {
        std::vector<std::uint8_t> ids;
        if (!spare_.empty()) {
            ids = std::move(spare_.back());
            spare_.pop_back();
        }
        list = due_.insert(list, Due{stream.nextTime, std::move(ids)});
    }
    std::vector<std::uint8_t>& ids = list->ids;
    auto at = ids.end();
    while (at != ids.begin() && streams_[*(at - 1)].started > stream.started) --at;
    ids.insert(at, id);
}

void DacStreams::Leave(std::uint8_t id)
{
    const auto list = ListAt(streams_[id].nextTime);
    std::vector<std::uint8_t>& ids = list->ids;
    ids.erase(std::find(ids.begin(), ids.end(), id));
    if (ids.empty()) {
        spare_.push_back(std::move(ids));
        due_.erase(list);
    }
}

void DacStreams::Stop(std::uint8_t id)
{
    Leave(id);
    streams_[id].playing = false;
    --count_;
}

void DacStreams::Retime(Stream& stream, std::uint64_t now)
{
    stream.anchor = now;
    stream.steps = 0;
    stream.nextTime = stream.frequency == 0 ? kNever : now;
}

// Writes beyond the sample rate would fall on the same sample; they are made one a sample.
static std::uint64_t StreamRate(std::uint32_t frequency)
{
    return std::min<std::uint64_t>(frequency, kVgmSampleRate);
}

void DacStreams::Play(std::uint8_t id, std::uint64_t now, std::uint64_t first,
                      std::uint64_t writes, bool reverse, bool loop)
{
    Stream& stream = streams_[id];
    if (stream.playing) Stop(id);
    if (!stream.toDac) {
        ++info_.dacStreamsElsewhere;
        return;
    }
    if (!stream.fromBank || writes == 0 || !keep_) return;
    stream.reverse = reverse;
    stream.loop = loop;
    stream.passFirst = reverse ? first + (writes - 1) * stream.step : first;
    stream.passWrites = writes;
    stream.position = stream.passFirst;
    stream.left = writes;
    stream.playing = true;
    stream.started = starts_++;
    Retime(stream, now);
    Enter(id);
    ++count_;
}

void DacStreams::Start(std::uint8_t id, const std::uint8_t* command, std::uint64_t now)
{
    Stream& stream = streams_[id];
    const std::uint32_t offset = LittleEndian32(command + 2);
    const std::uint8_t mode = command[6];
    const std::uint32_t length = LittleEndian32(command + 7);
    if (offset != kStartOffsetKeep) stream.position = std::uint64_t{offset} + stream.stepBase;
    const std::uint64_t first = stream.position;
    std::uint64_t writes = 0;
    switch (mode & kLengthModeBits) {
    case kLengthCommands: writes = length; break;
    case kLengthMilliseconds: writes = std::uint64_t{length} * stream.frequency / 1000; break;
    case kLengthToEnd:
        writes = first < bank_.size() ? (bank_.size() - first + stream.step - 1) / stream.step : 0;
        break;
    case kLengthPosition:
    default: return; // the place moved; a stream that plays goes on from there
    }
    Play(id, now, first, writes, (mode & kStartReverse) != 0, (mode & kStartLoop) != 0);
}

void DacStreams::StartBlock(std::uint8_t id, const std::uint8_t* command, std::uint64_t now)
{
    Stream& stream = streams_[id];
    const std::uint16_t block = LittleEndian16(command + 2);
    const std::uint8_t flags = command[4];
    if (block >= bank_.blocks().size()) {
        if (stream.playing) Stop(id);
        if (!stream.toDac) ++info_.dacStreamsElsewhere;
        return;
    }
    const auto [start, size] = bank_.blocks()[block];
    const std::uint64_t first = start + stream.stepBase;
    const std::uint64_t writes =
        size > stream.stepBase ? (size - stream.stepBase + stream.step - 1) / stream.step : 0;
    Play(id, now, first, writes, (flags & kFastReverse) != 0, (flags & kFastLoop) != 0);
}

void DacStreams::Command(const std::uint8_t* command, std::uint64_t now)
{
    const std::uint8_t id = command[1];
    if (command[0] == kStreamStop && id == kStreamAll) {
        for (Stream& stream : streams_) stream.playing = false;
        count_ = 0;
        for (Due& due : due_) {
            due.ids.clear();
            spare_.push_back(std::move(due.ids));
        }
        due_.clear();
        return;
    }
    if (id == kStreamAll) return;
    Stream& stream = streams_[id];
    switch (command[0]) {
    case kStreamSetup:
        if (stream.playing) Stop(id);
        // Bit 7 of the chip type picks the second chip.
        stream.toDac = command[2] == kStreamChipYm2612 && command[3] == 0 &&
                       command[4] == ym2612::kRegDacSample;
        break;
    case kStreamData:
        stream.fromBank = command[2] == kBlockYm2612Pcm;
        stream.step = std::max<std::uint8_t>(command[3], 1);
        stream.stepBase = command[4];
        break;
    case kStreamFrequency:
        if (stream.playing) Leave(id);
        stream.frequency = LittleEndian32(command + 2);
        if (stream.playing) {
            Retime(stream, now);
            Enter(id);
        }
        break;
    case kStreamStart: Start(id, command, now); break;
    case kStreamStartBlock: StartBlock(id, command, now); break;
    case kStreamStop:
        if (stream.playing) Stop(id);
        break;
    default: break;
    }
}

bool DacStreams::Step(Stream& stream, std::uint8_t*& out)
{
    if (stream.position >= bank_.size()) {
        ++info_.dacPastBank;
        return false;
    }
    Put3(out, kCmdWritePort0, ym2612::kRegDacSample, bank_.At(stream.position));
    // Backwards past the bank's start wraps to beyond its end, which ends the stream.
    stream.position = stream.reverse ? stream.position - stream.step : stream.position + stream.step;
    if (--stream.left == 0) {
        if (!stream.loop) return false;
        stream.position = stream.passFirst;
        stream.left = stream.passWrites;
    }
    ++stream.steps;
    stream.nextTime = stream.anchor + stream.steps * kVgmSampleRate / StreamRate(stream.frequency);
    return true;
}

std::uint64_t DacStreams::WriteDue(std::uint8_t*& out, const std::uint8_t* end,
                                   std::uint64_t limit, std::uint64_t last)
{
    while (!due_.empty() && due_.back().time < limit && end - out >= 4) {
        // The streams due at this sample, taken out of the lists first: each goes on into the
        // list of a later sample.
        const std::uint64_t time = due_.back().time;
        batch_.clear();
        batch_.swap(due_.back().ids);
        spare_.push_back(std::move(due_.back().ids));
        due_.pop_back();
        last = time;
        std::size_t done = 0;
        for (; done < batch_.size() && end - out >= 4; ++done) {
            const std::uint8_t id = batch_[done];
            Stream& stream = streams_[id];
            if (Step(stream, out)) {
                Enter(id);
            } else {
                stream.playing = false;
                --count_;
            }
        }
        if (done < batch_.size()) {
            // Out of room: the rest wait at this sample, still first.
            std::vector<std::uint8_t> rest(batch_.begin() + static_cast<std::ptrdiff_t>(done),
                                           batch_.end());
            due_.push_back(Due{time, std::move(rest)});
        }
    }
    return last;
}

} // namespace vorlane::vgm
