"""Frames of a faithful MIDI file, for the end-to-end tests: where the song starts behind a
lead-in, and the frame each tick lies in."""


def lead_in(midi):
    """The ticks before the song's first frame: where the conductor's "start" marker lies."""
    tick = 0
    for message in midi.tracks[0]:
        tick += message.time
        if message.type == "marker" and message.text == "start":
            return tick
    return 0


def frame_of(tick, lead, per_frame):
    """The frame of an event at `tick` behind `lead` ticks of lead-in, and how many ticks it lies
    off that frame's first (a driver's row goes back on the grid by at most half a frame)."""
    at = max(0, tick - lead)
    frame = (2 * at + per_frame) // (2 * per_frame)
    return frame, at - frame * per_frame
