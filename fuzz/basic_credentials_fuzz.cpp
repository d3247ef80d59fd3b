// The Basic credentials decoder of the guarded routes, fed arbitrary header values.
#include "web/api/credentials.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view header(reinterpret_cast<const char*>(data), size);
    auto password = corvane::web::api::basic_password(header);
    // Base64 shrinks: a decoded password is always shorter than the header that carried it.
    if (password && password->size() >= size)
        std::abort();
    // The stored forms that cost no hashing: digest and plain.
    (void)corvane::web::api::verify_credential(header, "bc4be6b52c87eddd");
    (void)corvane::web::api::verify_credential(header, "plain password");
    return 0;
}
