#!/usr/bin/env python3
"""Checks that the core's includes only go down its layers, never up or sideways into a room
of the same layer, so that every room can be read, tested and replaced from below.

Usage: check_layers.py [CORE_DIR]   (default: the core/ beside this script's tests/)
"""
import pathlib
import re
import sys

# Lower layers first; a file may include its own room and any room of a lower layer.
LAYERS = [
    ["types"],                    # the public headers of shared types: bytes, errors, limits
    ["text", "chips"],            # text for people; the chips' register maps
    ["stream", "midi", "io"],     # chip writes and walks; the MIDI writer; files in and out
    ["formats/gzip"],             # unpacking, which the formats below use too
    ["formats/gym", "formats/vgm"],  # one room per input format
    ["formats"],                  # their table
    ["plain", "faithful"],        # the two conversions
    ["", "api"],                  # the conversion's front door: Convert, LogInfo, basVorlane,
                                  # and the public headers that declare it
]

# The listeners hear chip writes, whatever file they came from, and write MIDI: they reach no
# format and no file.
ONLY = {
    room: {"types", "text", "chips", "stream", "midi"} for room in ("plain", "faithful")
}

# The public headers that declare the core's operations, not types the rooms share.
API_HEADERS = {"vorlane/Convert.h", "vorlane/Info.h", "vorlane/basVorlane.h"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def room_of(relative: pathlib.PurePosixPath) -> str:
    """The room of a path below core/: its first folder ('' for the files at the top)."""
    parts = relative.parts
    if len(parts) == 1:
        return ""
    if parts[0] == "include":
        return "api" if "/".join(parts[1:]) in API_HEADERS else "types"
    if parts[0] == "formats" and len(parts) > 2:
        return "/".join(parts[:2])
    return parts[0]


def layer_of(room: str) -> int:
    for level, rooms in enumerate(LAYERS):
        if room in rooms:
            return level
    raise ValueError(f"room {room!r} is in no layer: add it to LAYERS")


def target_room(include: str) -> str:
    if include.startswith("vorlane/"):
        return room_of(pathlib.PurePosixPath("include") / include)
    return room_of(pathlib.PurePosixPath(include))


def main() -> int:
    core = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2] / "core")
    faults = []
    for path in sorted(core.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        relative = pathlib.PurePosixPath(path.relative_to(core).as_posix())
        room = room_of(relative)
        try:
            level = layer_of(room)
        except ValueError as error:
            faults.append(f"{relative}: {error}")
            continue
        for include in INCLUDE.findall(path.read_text(encoding="utf-8")):
            target = target_room(include)
            if target == room:
                continue
            try:
                target_level = layer_of(target)
            except ValueError:
                continue  # a file beside it, included by its own name
            if room in ONLY and target not in ONLY[room]:
                faults.append(f"{relative}: includes {include} ({target}); {room} reaches only "
                              f"{', '.join(sorted(ONLY[room]))}")
                continue
            # Rooms of one layer stay out of each other, but for the front door's.
            if target_level > level or (target_level == level and level < len(LAYERS) - 1):
                faults.append(f"{relative}: includes {include} ({target or 'top'}, layer "
                              f"{target_level}) from {room or 'top'} (layer {level})")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} includes climb or cross the core's layers", file=sys.stderr)
        return 1
    print("the core's includes all go down its layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
