#pragma once

#include "stream/ChipWrites.h"
#include "stream/InputFormat.h"

#include <cstdint>
#include <memory>
#include <span>

namespace vorlane {

// Every input format, in the order they are tried: the first that recognises a file's start
// opens it. A new format is a folder beside gym/ and vgm/ and a row here.
std::span<const InputFormat* const> InputFormats();

// Recognises the file that `raw` hands over by its first bytes, not its name, and opens the
// source of its chip writes: a gzip stream is unpacked as it is read and recognised again; a
// file that begins with "Vgm " is a VGM; anything else is a .gym log, bare, behind a GYMX
// header, or with its commands packed.
// `expectedSize` (0 if not known) is the file's size. Throws VorlaneError (without a file name)
// for a file whose start is already wrong (a GYMX header cut short, a declared size too large).
std::unique_ptr<ChipWriteSource> OpenChipWrites(NextChunk raw, std::uint64_t expectedSize,
                                                const SourceOptions& options = {});

} // namespace vorlane
