#pragma once
// The permissive cross-origin layer: every origin, method and header is admitted, no credentials.

#include <string_view>

namespace corvane::web::cors {

inline constexpr std::string_view allow_origin = "*";
inline constexpr std::string_view vary =
    "origin, access-control-request-method, access-control-request-headers";
// On every answer but the one to OPTIONS.
inline constexpr std::string_view expose_headers = "*";
// Only on the OPTIONS answer, which the layer gives itself.
inline constexpr std::string_view allow_methods = "*";
inline constexpr std::string_view allow_headers = "*";

} // namespace corvane::web::cors
