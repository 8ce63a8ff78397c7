#pragma once

#include <gst/gst.h>

#include <chrono>

namespace quillmarch::linux_host {

// The longest stretch of encoded audio handed to the segment writer at once.
inline constexpr std::chrono::nanoseconds longestFrameGroup = std::chrono::milliseconds(250);

// How long a group is for segments of this length: short enough that a segment still ends close to its
// length (the writer cuts only between groups).
std::chrono::nanoseconds frameGroupFor(std::chrono::nanoseconds segmentLength);

// Hands the encoder's frames to splitmuxsink in groups of `group` rather than one by one.
//
// splitmuxsink cuts only before a key frame and holds each stretch from one key frame to the next until
// the following one arrives, then wakes its writing thread to pass it on; every AAC frame is a key frame,
// so its thread woke for every frame (47 a second), and the muxer's thread once more behind it. Here only
// the first frame of each group reads as a key frame to splitmuxsink (the others carry the delta-unit
// flag from the encoder's pad to the muxer's, where it is taken off again, so the file says what it always
// said: every frame can be decoded on its own), and the muxer is given the room to take a whole group
// without making the writing thread wait for it frame by frame. A crash loses at most one group more.
//
// Call after the muxer's pad has been requested through splitmuxsink, before the pipeline runs.
void groupEncodedFrames(GstElement *encoder, GstElement *muxer, std::chrono::nanoseconds group);

} // namespace quillmarch::linux_host
