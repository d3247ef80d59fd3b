#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::common {

// Trims Unicode white space (the characters with the White_Space property) from both ends of a
// UTF-8 text. Invalid UTF-8 is left as it is.
std::string_view trim_unicode(std::string_view s);

// The pieces of `s` between every `sep`, empty pieces included: "a,,b" gives "a", "", "b" and
// the empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep);

} // namespace corvane::common
