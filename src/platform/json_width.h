#pragma once
// A scan of JSON text made before parsing it: the program's JSON type keeps members in order and
// looks through an object's members on every insert, so one wide object costs the square of its
// width to read. Text from a page or a peer is measured first.
#include <cstddef>
#include <string_view>

namespace quvo::platform {

// True when no object in `text` has more than `limit` members. Strings are skipped; the text need
// not be valid JSON.
bool json_members_at_most(std::string_view text, std::size_t limit);

}  // namespace quvo::platform
