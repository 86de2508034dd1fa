/*
 * Tests the facts reported about a log and the text they are shown in. AnalyseLog is fed small
 * hand-written logs whose frames, key-ons and MIDI events can be counted by eye, including broken
 * ones, where it returns the problem inside its result together with what it had already learned.
 * The remaining tests are tables of input and expected text for escaping strings and for turning
 * frame counts into times.
 */
#include "support/GymFixtures.h"
#include "LogInfo.h"
#include "text/Text.h"
#include "vorlane/Info.h"

#include <gtest/gtest.h>

namespace vorlane {
namespace {

using test::Concat;
using test::Hex;
using test::PackedHeadered;
using test::Repeat;
using test::ZlibPack;

// The frames are the 4 zeros after the first key-on and the 2 at the very end, 6 in all. The log
// is 50 bytes long, and all of them count as command bytes.
TEST(AnalyseLog, CountsFramesKeyOnsAndEventsAsTheConversionMakesThem)
{
    const auto log = Concat({
        Hex("01 A4 24 01 A0 3B 01 28 F0"), Repeat(0, 4), // key-on, channel index 0
        Hex("01 28 00 03 00 01 00 00"),                   // zero operands are not frames
        Hex("02 A5 22 02 A1 8F 01 28 F5 01 28 F5"),       // two key-ons, index 5 (port 1)
        Hex("01 28 F3 01 28 F0"),                         // index 3, from the key data alone
        Hex("01 B0 07 02 B6 40 01 B4 00 00 00"),          // program, pan, pan off (no event)
    });
    const LogInfo info = AnalyseLog(log);
    EXPECT_FALSE(info.problem);
    ASSERT_TRUE(info.facts);
    EXPECT_STREQ(info.facts->Name(), "GYM");
    EXPECT_EQ(DescribeLog(info).front(), "header: none, a bare log of " + std::to_string(log.size()) + " bytes");
    EXPECT_EQ(info.commandBytes, log.size());
    EXPECT_EQ(info.frames, 6u);
    std::array<std::uint64_t, 16> keyOns{};
    // The low digit of the key data selects the slot: F0 occurs twice, F3 once and F5 twice. The
    // F5 writes go through command 01 although that channel's pitch was set with command 02.
    keyOns[0] = 2;
    keyOns[3] = 1;
    keyOns[5] = 2;
    EXPECT_EQ(info.keyOns, keyOns);
    // Five key-on writes give five note-ons, the repeated F5 included. The note-offs come to six,
    // as the log also holds the key-off 01 28 00, so the two totals need not match.
    EXPECT_EQ(info.events.noteOn, 5u);
    EXPECT_EQ(info.events.noteOff, 6u);
    EXPECT_EQ(info.events.programChange, 1u);
    // 02 B6 40 makes the one pan event; 01 B4 00 switches both sides off and adds none.
    EXPECT_EQ(info.events.pan, 1u);
    EXPECT_EQ(info.events.other, 0u);
}

// Three logs fail at three stages, and each one leaves less known than the one before.
TEST(AnalyseLog, KeepsWhatWasReadBeforeAProblem)
{
    // Cut inside the last command: the frames and events before it are still counted.
    const LogInfo cut = AnalyseLog(Hex("00 00 01 28 F0 00 02 B4"));
    // The last command, 02 B4, lacks its data byte. The three zeros and the key-on before it stay
    // in the counts.
    ASSERT_TRUE(cut.problem);
    EXPECT_EQ(cut.problem->code(), ErrorCode::LogCutShort);
    EXPECT_TRUE(cut.commandsKnown);
    EXPECT_EQ(cut.frames, 3u);
    EXPECT_EQ(cut.events.noteOn, 1u);

    // A damaged stream: the header is known, the commands are not.
    auto packed = ZlibPack(Hex("00 00 00"));
    // The last byte of a zlib stream belongs to its checksum, so the packed data itself is intact
    // and still none of its commands are reported.
    packed.back() ^= 0x01;
    test::HeaderFields fields;
    fields.title = "Kept";
    const LogInfo damaged = AnalyseLog(PackedHeadered(packed, 3, fields));
    ASSERT_TRUE(damaged.problem);
    EXPECT_EQ(damaged.problem->code(), ErrorCode::PackedDamaged);
    EXPECT_EQ(damaged.song.title, "Kept");
    EXPECT_FALSE(damaged.commandsKnown);

    const LogInfo shortHeader = AnalyseLog(Hex("47 59 4D 58 00"));
    ASSERT_TRUE(shortHeader.problem);
    EXPECT_EQ(shortHeader.problem->code(), ErrorCode::HeaderCutShort);
    // Five bytes carry the mark but not the 428-byte header, so not even the layout can be told.
    EXPECT_FALSE(shortHeader.layoutKnown);
}

TEST(DescribeLog, EscapesControlCharactersAndTimesFrames)
{
    const std::pair<std::string, std::string> texts[] = {
        {"", "\"\""},
        {"Plain text", "\"Plain text\""},
        {"tab\there\r\nend", "\"tab\\there\\r\\nend\""},
        {"bell\x07 del\x7F esc\x1B", "\"bell\\x07 del\\x7F esc\\x1B\""},
        {"quote \" back \\", "\"quote \\\" back \\\\\""},
        {"C1 \u0081 \u009D, not \u00A0\u00E9\u20AC", "\"C1 \\u0081 \\u009D, not \u00A0\u00E9\u20AC\""},
        {"Zone \u202Eevil\u202C", "\"Zone \\u202Eevil\\u202C\""},
    };
    for (const auto& [text, quoted] : texts) EXPECT_EQ(QuoteText(text), quoted);

    // Names printed in messages: the same, unquoted, and whatever bytes a name holds.
    const std::pair<std::string, std::string> names[] = {
        {"song \"1\".gym", "song \"1\".gym"},
        {"back\\slash", "back\\\\slash"},
        {"clear \x1B[2J title \x1B]0;x\x07", "clear \\x1B[2J title \\x1B]0;x\\x07"},
        {"csi \xC2\x9B and lone \x9B", "csi \\u009B and lone \\x9B"},
        {"Latin-1 caf\xE9", "Latin-1 caf\\xE9"},
        {"cut \xE2\x82", "cut \\xE2\\x82"},
        {"overlong \xC0\xAF \xE0\x80\xAF", "overlong \\xC0\\xAF \\xE0\\x80\\xAF"},
        {"surrogate \xED\xA0\x80", "surrogate \\xED\\xA0\\x80"},
        {"past U+10FFFF \xF4\x90\x80\x80", "past U+10FFFF \\xF4\\x90\\x80\\x80"},
        {"fine \u00E9\u20AC\U0001F3B5", "fine \u00E9\u20AC\U0001F3B5"},
        // Format characters: a right-to-left override makes "song\u202Egpj.gym" look like
        // "songmyg.jpg"; the rest of them are invisible.
        {"song\u202Egpj.gym", "song\\u202Egpj.gym"},
        {"isolates \u2066\u2067\u2068\u2069 marks \u200E\u200F\u061C", "isolates \\u2066\\u2067\\u2068\\u2069 marks \\u200E\\u200F\\u061C"},
        {"embeddings \u202A\u202B\u202C\u202D", "embeddings \\u202A\\u202B\\u202C\\u202D"},
        {"soft\u00ADhyphen zero\u200Bwidth \uFEFFbom tag \U000E0041", "soft\\u00ADhyphen zero\\u200Bwidth \\uFEFFbom tag \\U000E0041"},
        {"not format: \u2065 \u2070 \u200A \U000E0080", "not format: \u2065 \u2070 \u200A \U000E0080"},
    };
    for (const auto& [name, shown] : names) EXPECT_EQ(EscapeText(name), shown) << shown;

    // Sixty frames make a second, and hundredths are rounded to the nearest: 1/60 is 0.0167 and
    // shows as 0.02. The largest fraction, 59/60, shows as 0.98, so rounding never carries into
    // the next second. Hours appear only from 216000 frames on, and minutes are then padded to two
    // digits. The last row is 35791394 seconds and 7 frames, or 9942 hours, 3 minutes and 14.12
    // seconds.
    const std::pair<std::uint64_t, const char*> durations[] = {
        {0, "0:00.00"},      {1, "0:00.02"},       {59, "0:00.98"},          {60, "0:01.00"},
        {3599, "0:59.98"},   {3600, "1:00.00"},    {215999, "59:59.98"},     {216000, "1:00:00.00"},
        {2147483647, "9942:03:14.12"},
    };
    for (const auto& [frames, text] : durations) EXPECT_EQ(FormatDuration(frames), text) << frames;
}

} // namespace
} // namespace vorlane
