#include "main/service.hpp"

#include <chrono>
#include <thread>

namespace corvane::service {

// Until the web service is assembled here, the service only waits.
void run(boost::asio::io_context&, config::AoipConfig, std::uint16_t) {
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(24));
}

} // namespace corvane::service
