// `cmake --install` with a prefix chosen at install time puts the executable and a systemd user
// unit that runs that very executable, without arguments.

#include "binary.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

using namespace corvane::test;
namespace fs = std::filesystem;

TEST(Install, UserUnitRunsTheInstalledExecutable) {
    TempDir prefix("corvane-prefix");
    auto r =
        run_binary({"cmake", "--install", CORVANE_BUILD_DIR, "--prefix", prefix.path().string()},
                   {}, std::chrono::seconds(120), "/usr/bin/env");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    const auto binary = prefix.path() / "bin" / "corvane-aoip";
    EXPECT_TRUE(fs::is_regular_file(binary));
    std::string unit = read_file(prefix.path() / "share/systemd/user/corvane-aoip.service");
    EXPECT_NE(unit.find("\nExecStart=" + binary.string() + "\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\n[Install]\n"), std::string::npos) << unit;
}
