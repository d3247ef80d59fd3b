#pragma once

#include <string>
#include <string_view>

namespace corvane::common {

// Trims Unicode white space (the characters with the White_Space property) from both ends of a
// UTF-8 text. Invalid UTF-8 is left as it is.
std::string_view trim_unicode(std::string_view s);

} // namespace corvane::common
