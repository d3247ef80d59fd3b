#pragma once
// The console page and the logo, compiled in from assets/ at build time.

#include <string_view>

namespace corvane::assets {
std::string_view index_html();
std::string_view logo_png();
} // namespace corvane::assets
