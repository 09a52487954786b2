#pragma once
// Scans of JSON text made before parsing it, so that text from a page or a peer cannot make the
// parser work for long: nesting depth, and the width of objects (the program's JSON type keeps
// members in order and looks through an object's members on every insert, so one wide object costs
// the square of its width to read).
#include <cstddef>
#include <string_view>

namespace quvo::platform {

// True when no array or object in `text` is nested deeper than `limit` levels (the outermost
// counts as one). Strings are skipped; the text need not be valid JSON.
bool json_depth_at_most(std::string_view text, std::size_t limit);

// True when no object in `text` has more than `limit` members. Strings are skipped; the text need
// not be valid JSON.
bool json_members_at_most(std::string_view text, std::size_t limit);

// True when the objects in `text` hold at most `limit` members together: many objects each within
// json_members_at_most still cost their sum. Strings are skipped; the text need not be valid JSON.
bool json_members_in_all_at_most(std::string_view text, std::size_t limit);

}  // namespace quvo::platform
