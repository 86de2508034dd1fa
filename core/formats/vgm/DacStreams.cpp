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

// The list of `time`, or where it would stand. Mostly the next due or a new one after it.
std::vector<DacStreams::Due>::iterator DacStreams::ListAt(std::uint64_t time)
{
    if (due_.empty() || due_.back().time > time) return due_.end();
    if (due_.back().time == time) return due_.end() - 1;
    return std::lower_bound(due_.begin(), due_.end(), time,
                            [](const Due& due, std::uint64_t at) { return due.time > at; });
}

// Into the list of its next write, after the streams there that started before it.
void DacStreams::Enter(std::uint8_t id)
{
    Stream& stream = streams_[id];
    auto list = ListAt(stream.nextTime);
    if (list == due_.end() || list->time != stream.nextTime) {
        list = due_.insert(list, Due{stream.nextTime, id, id});
        stream.before = stream.after = kNone;
        return;
    }
    std::uint8_t before = list->last;
    while (before != kNone && streams_[before].started > stream.started) {
        before = streams_[before].before;
    }
    const std::uint8_t after = before == kNone ? list->first : streams_[before].after;
    stream.before = before;
    stream.after = after;
    (before == kNone ? list->first : streams_[before].after) = id;
    (after == kNone ? list->last : streams_[after].before) = id;
}

void DacStreams::Leave(std::uint8_t id)
{
    const Stream& stream = streams_[id];
    const auto list = ListAt(stream.nextTime);
    (stream.before == kNone ? list->first : streams_[stream.before].after) = stream.after;
    (stream.after == kNone ? list->last : streams_[stream.after].before) = stream.before;
    if (list->first == kNone) due_.erase(list);
}

void DacStreams::Stop(std::uint8_t id)
{
    Leave(id);
    streams_[id].playing = false;
    --count_;
}

void DacStreams::Retime(Stream& stream, std::uint64_t now)
{
    stream.nextTime = stream.frequency == 0 ? kNever : now;
    if (stream.frequency == 0) return;
    // Writes beyond the sample rate would fall on the same sample; they are made one a sample.
    stream.rate = std::min<std::uint32_t>(stream.frequency, kVgmSampleRate);
    stream.gapWhole = kVgmSampleRate / stream.rate;
    stream.gapRest = kVgmSampleRate % stream.rate;
    stream.rest = 0;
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

[[gnu::always_inline]] inline bool DacStreams::Step(Stream& stream, std::uint8_t*& out)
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
    stream.nextTime += stream.gapWhole;
    stream.rest += stream.gapRest;
    if (stream.rest >= stream.rate) {
        stream.rest -= stream.rate;
        ++stream.nextTime;
    }
    return true;
}

std::uint64_t DacStreams::WriteDue(std::uint8_t*& outRef, const std::uint8_t* end,
                                   std::uint64_t limit, std::uint64_t last)
{
    std::uint8_t* out = outRef; // in a register, not through the reference, write by write
    while (!due_.empty() && due_.back().time < limit && end - out >= 4) {
        Due& next = due_.back();
        last = next.time;
        if (next.first == next.last) {
            // One stream due: it goes on in its list while it stays the earliest.
            Stream& stream = streams_[next.first];
            if (!Step(stream, out)) {
                stream.playing = false;
                --count_;
                due_.pop_back();
            } else if (due_.size() == 1 || due_[due_.size() - 2].time > stream.nextTime) {
                next.time = stream.nextTime;
            } else {
                const std::uint8_t id = next.first;
                due_.pop_back();
                Enter(id);
            }
            continue;
        }
        // The streams due at this sample, their list taken out first: each goes on into the list
        // of a later sample.
        const Due due = next;
        due_.pop_back();
        std::uint8_t id = due.first;
        while (id != kNone && end - out >= 4) {
            Stream& stream = streams_[id];
            const std::uint8_t after = stream.after;
            if (Step(stream, out)) {
                Enter(id);
            } else {
                stream.playing = false;
                --count_;
            }
            id = after;
        }
        if (id != kNone) {
            // Out of room: the rest wait at this sample, still first.
            streams_[id].before = kNone;
            due_.push_back(Due{due.time, id, due.last});
        }
    }
    outRef = out;
    return last;
}

} // namespace vorlane::vgm
