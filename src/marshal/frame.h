// Stack frames of the marshal calls: the fixed slots under each walk. The
// encoder and the decoder lay out their frames differently; each side's
// slots are named in a namespace of their own so the two cannot be mixed up.
#pragma once

// Numbered values kept in stack slots before a Lua table is made for the
// rest: a small value then needs no table for its numbering at all.
constexpr int anchor_slots = 8;

namespace encode_frame {
constexpr int value = 1;
constexpr int constants = 2;     // table or nil
constexpr int numbered_list = 3;     // the numbered list's current chunk (see numbering.h); nil until needed
constexpr int state = 4;         // the call object that holds the call's state
constexpr int first_anchor = 5;  // the first anchor_slots numbered values
constexpr int top = first_anchor + anchor_slots - 1;
}  // namespace encode_frame

namespace decode_frame {
constexpr int stream = 1;        // stays here, so pointers into its bytes stay valid
constexpr int constants = 2;     // a copy of the caller's positions 1..n, taken as the call starts
constexpr int rebuilt = 3;       // groups of the values rebuilt past the anchors, by position; nil until needed
constexpr int first_anchor = 4;  // the first anchor_slots rebuilt values
constexpr int group = first_anchor + anchor_slots;  // the group last entered into; nil until needed
constexpr int top = group;
}  // namespace decode_frame
