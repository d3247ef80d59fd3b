/*
 * Exercises the settings store against a throwaway HOME. It covers where the settings path comes
 * from, the exact pretty layout and permission bits of a saved file, round trips through load, the
 * fallback to defaults for any unreadable file, and the system error text returned when a save
 * fails. Each test gets a Store fixture that points HOME at a fresh temporary home and sets umask
 * 022 for its lifetime. Failures are forced with a read-only bind mount in a forked child, a
 * file-size limit, and paths blocked by files or directories, because root ignores permission
 * bits.
 */
#include "config/store.hpp"

#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace corvane::config;
using corvane::test::read_file;
using corvane::test::ScopedEnv;
using corvane::test::TempHome;
namespace fs = std::filesystem;

namespace {

// The expected saved form of AoipConfig{}, one entry per line: two-space indent and a space after
// each colon. The last entry is the bare closing brace because no line break follows it.
const char* const kDefaultFileLines[] = {
    R"({)",
    R"(  "mode": "rx",)",
    R"(  "profile": "mpx",)",
    R"(  "web_port": 7171,)",
    R"(  "audio_in": "default",)",
    R"(  "audio_out": "default",)",
    R"(  "network": {)",
    R"(    "destination_ip": "192.168.1.100",)",
    R"(    "destination_port": 5004,)",
    R"(    "listen_port": 5004)",
    R"(  },)",
    R"(  "mpx": {)",
    R"(    "sample_rate": 192000,)",
    R"(    "format": "S16LE",)",
    R"(    "processing_samples": 256,)",
    R"(    "jitter_buffer_ms": 50,)",
    R"(    "target_fill_pct": 50)",
    R"(  },)",
    R"(  "stereo": {)",
    R"(    "sample_rate": 48000,)",
    R"(    "codec": "opus",)",
    R"(    "bitrate_kbps": 256,)",
    R"(    "jitter_buffer_ms": 200)",
    R"(  },)",
    R"(  "mono": {)",
    R"(    "sample_rate": 22050,)",
    R"(    "codec": "opus",)",
    R"(    "bitrate_kbps": 32,)",
    R"(    "jitter_buffer_ms": 200)",
    R"(  },)",
    R"(  "autostart": true,)",
    R"(  "admin_password": "",)",
    R"(  "version": "0.1.3")",
    R"(})",
};

// Splits on '\n' only, so a text ending in a newline yields a final empty line, and a trailing
// break would make the count one more than kDefaultFileLines. For example, "a\nb" gives {"a","b"}
// and "a\n" gives {"a",""}.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return lines;
        start = end + 1;
    }
}

// Keeps the permission, setuid, setgid and sticky bits (mask 07777) and drops the file type, so
// the result compares directly with 0600. A failed stat is reported as a test failure and yields
// 0, since st starts zeroed.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Sets the process umask for the object's lifetime and puts the previous one back on destruction,
// so nested instances undo in reverse order.
struct ScopedUmask {
    mode_t old;
    explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
    ~ScopedUmask() { ::umask(old); }
};

// Each test gets a fresh home with nothing in it, as HOME of this process.
class Store : public ::testing::Test {
  protected:
    TempHome home;
    // Declared after home because members are built in declaration order, so the temporary
    // directory exists before its path is given to HOME.
    ScopedEnv env{"HOME", home.path().string()};
    ScopedUmask mask{022};

    // Names every entry in the settings directory except aoip.json itself, such as a temporary
    // file left by a save or a copy kept beside a bad file. directory_iterator throws if the
    // directory is missing, so this is called only after something was written there.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(home.settings_path().parent_path()))
            if (e.path().filename() != "aoip.json")
                names.push_back(e.path().filename().string());
        return names;
    }
};

// The home directory the password database gives for this user, or /root when there is no entry or
// its directory is empty. It is the expected fallback when HOME gives nothing usable.
std::string passwd_home() {
    passwd* pw = ::getpwuid(::getuid());
    return pw && pw->pw_dir && *pw->pw_dir ? pw->pw_dir : "/root";
}

} // namespace

TEST_F(Store, PathComesFromHomeThenThePasswordDatabase) {
    EXPECT_EQ(config_path(), home.path() / ".config/corvane-aoip/aoip.json");
    {
        // A trailing slash in HOME must not produce a doubled slash in the path.
        ScopedEnv slash("HOME", "/home/radio/");
        EXPECT_EQ(config_path().string(), "/home/radio/.config/corvane-aoip/aoip.json");
    }
    // Covers HOME as an empty string and as an empty optional; in both cases the path must come
    // from the password database.
    for (std::optional<std::string> unset :
         {std::optional<std::string>(""), std::optional<std::string>()}) {
        ScopedEnv no_home("HOME", unset);
        EXPECT_EQ(config_path(), fs::path(passwd_home()) / ".config/corvane-aoip/aoip.json");
    }
}

TEST_F(Store, DefaultsFileHasTheIndentedLayoutAndNoFinalLineBreak) {
    ASSERT_TRUE(save(AoipConfig{}).has_value());
    std::string text = read_file(home.settings_path());
    auto lines = split_lines(text);
    ASSERT_EQ(lines.size(), std::size(kDefaultFileLines)) << text;
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], kDefaultFileLines[i]) << "line " << i + 1;
    // The text ends on the closing brace with no trailing newline. It matches to_json_pretty
    // exactly, so save writes that function's output unchanged.
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(text, to_json_pretty(AoipConfig{}));
}

// The file holds the console credential and the link's passphrase: a new one is its owner's only,
// whatever the umask allows.
TEST_F(Store, SaveCreatesMissingDirectoriesAndANewFileOnlyItsOwnerReads) {
    ASSERT_FALSE(fs::exists(home.path() / ".config"));
    // With umask 027 the new directories come out 0750 (0777 less 027), yet the file is 0600,
    // narrower than the umask alone would give.
    ScopedUmask mask027(027);
    ASSERT_TRUE(save(AoipConfig{}).has_value());
    EXPECT_EQ(mode_of(home.path() / ".config"), 0750u);
    EXPECT_EQ(mode_of(home.path() / ".config/corvane-aoip"), 0750u);
    EXPECT_EQ(mode_of(home.settings_path()), 0600u);
    // No temporary file may remain after a successful save.
    EXPECT_TRUE(leftovers().empty());

    fs::remove(home.settings_path());
    // Umask 0 would allow 0666 for a plain new file, so getting 0600 shows that save sets the file
    // mode itself.
    ScopedUmask mask000(0);
    ASSERT_TRUE(save(AoipConfig{}).has_value());
    EXPECT_EQ(mode_of(home.settings_path()), 0600u);
}

TEST_F(Store, SaveKeepsTheOldFilesPermissionBitsAndFollowsALink) {
    home.write_settings("old");
    // The old file is set to owner read and write only, and that mode must still hold once save
    // has replaced the content.
    fs::permissions(home.settings_path(), fs::perms::owner_read | fs::perms::owner_write);
    AoipConfig cfg;
    cfg.web_port = 8080;
    ASSERT_TRUE(save(cfg).has_value());
    EXPECT_EQ(mode_of(home.settings_path()), 0600u);
    EXPECT_EQ(read_file(home.settings_path()), to_json_pretty(cfg));

    // A settings file that is a link keeps being one; the file it names gets the content.
    auto real = home.path() / "elsewhere.json";
    // The file is moved away and a symlink to it is put at the settings path. The save must write
    // through the link to its target rather than replace the link, and the target stays 0600.
    fs::rename(home.settings_path(), real);
    fs::create_symlink(real, home.settings_path());
    cfg.web_port = 9090;
    ASSERT_TRUE(save(cfg).has_value());
    EXPECT_TRUE(fs::is_symlink(home.settings_path()));
    EXPECT_EQ(read_file(real), to_json_pretty(cfg));
    EXPECT_EQ(mode_of(real), 0600u);
}

TEST_F(Store, SavedRecordLoadsBackEqualWithTheRunningVersion) {
    AoipConfig cfg;
    cfg.mode = Mode::Both;
    // Quotes, an em dash and ñ check that escaping and UTF-8 text survive the round trip.
    cfg.audio_out = "Salida \"principal\" — ñ";
    // An unset locale must leave the key out of the file entirely.
    cfg.locale.reset();
    cfg.version = "0.0.1";
    ASSERT_TRUE(save(cfg).has_value());
    std::string text = read_file(home.settings_path());
    EXPECT_EQ(text.find("locale"), std::string::npos);
    EXPECT_NE(text.find("\"0.0.1\""), std::string::npos);

    auto loaded = load();
    // load replaces whatever version the file holds with the running one, so the expectation is
    // adjusted before comparing.
    cfg.version = "0.1.3";
    EXPECT_EQ(loaded, cfg);
    EXPECT_EQ(read_file(home.settings_path()), text); // load never writes
}

TEST_F(Store, LoadFallsBackToDefaultsAndLeavesTheFileAlone) {
    // Each case is compact JSON of the defaults broken one way: a trailing comma, a byte-order
    // mark in front, web_port 70000 beyond u16, a repeated mode key, non-UTF-8 bytes inside a
    // string, arbitrary bytes with an embedded NUL, and nothing at all.
    const std::string good = to_json(AoipConfig{});
    struct Case {
        const char* what;
        std::string content;
    } cases[] = {
        {"syntax error", "{\"mode\": \"rx\",}"},
        {"byte-order mark", "\xEF\xBB\xBF" + good},
        {"value out of range", std::string(good).replace(good.find("7171"), 4, "70000")},
        {"duplicate key", "{\"mode\":\"tx\"," + good.substr(1)},
        {"invalid UTF-8", std::string(good).replace(good.find("default"), 7, "\xff\xfe")},
        {"random bytes", std::string("\x8f\x00\x13{\"\xc0\x01]", 8)},
        {"empty", ""},
    };
    AoipConfig defaults;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        home.write_settings(c.content);
        EXPECT_EQ(load(), defaults);
        // The broken file stays byte for byte as it was.
        EXPECT_EQ(read_file(home.settings_path()), c.content);
    }

    fs::remove(home.settings_path());
    EXPECT_EQ(load(), defaults);
    EXPECT_FALSE(fs::exists(home.settings_path())); // a missing file stays missing

    // A directory at the settings path also gives the defaults rather than an error.
    fs::create_directory(home.settings_path());
    EXPECT_EQ(load(), defaults);
}

TEST_F(Store, LoadSetsTheVersionAndAppliesAbsenceRules) {
    AoipConfig written;
    written.web_port = 8000;
    written.version.reset();
    std::string text = to_json(written);
    // Cuts out the 17 characters of ,"autostart":true so the absence rule can be checked: a
    // missing autostart loads as true.
    text.replace(text.find(",\"autostart\":true"), 17, "");
    // Three endings: no version key, version null, and a different version string. Each must load
    // with the running version and leave the file unchanged.
    for (const std::string version : {"", R"(,"version":null)", R"(,"version":"7.7")"}) {
        SCOPED_TRACE(version);
        std::string content = text;
        // Inserts just before the final closing brace.
        content.insert(content.size() - 1, version);
        home.write_settings(content);
        AoipConfig loaded = load();
        EXPECT_EQ(loaded.web_port, 8000);
        EXPECT_TRUE(loaded.autostart);
        EXPECT_EQ(loaded.version, "0.1.3");
        EXPECT_EQ(read_file(home.settings_path()), content);
    }
}

// Root ignores permission bits, so the failures are provoked by means that stop root too.

// A read-only directory for real: a child process makes the settings directory a read-only bind
// mount in a mount namespace of its own and saves there.
TEST_F(Store, SaveIntoAReadOnlyDirectoryReturnsTheSystemsMessageAndKeepsTheOldFile) {
    const std::string old = "{\"old\": true}";
    home.write_settings(old);
    const std::string dir = home.settings_path().parent_path().string();
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // In the child, a new mount namespace is made private so nothing propagates to the parent. The
    // settings directory is then bind-mounted onto itself and remounted read-only. If any step
    // fails, the child exits with 77, which the parent turns into a skip.
    if (pid == 0) {
        ::close(pipe_fds[0]);
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            ::_exit(77);
        // The error text goes back through the pipe, and the exit status tells whether save
        // succeeded.
        auto result = save(AoipConfig{});
        std::string message = result ? "" : result.error();
        (void)!::write(pipe_fds[1], message.data(), message.size());
        ::_exit(result ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string message;
    char buf[256];
    // The parent closed its own write end first, so read reaches end of file once the child exits;
    // otherwise this loop would block.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
        message.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // save must return exactly strerror's text for EROFS, keep the old content and leave no
    // temporary file.
    EXPECT_EQ(message, std::strerror(EROFS));
    EXPECT_EQ(read_file(home.settings_path()), old);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Store, FailedWriteLeavesTheOldFileWholeAndReturnsTheSystemsMessage) {
    AoipConfig survivor;
    survivor.audio_in = "settings that must survive";
    const std::string old = to_json_pretty(survivor);
    home.write_settings(old);

    // A file size limit makes the write itself fail (EFBIG), after the temporary file exists.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    // SIGXFSZ is ignored so that going past the limit makes write fail with EFBIG instead of
    // killing the process. The 64-byte limit is smaller than the pretty defaults, so the temporary
    // file gets created and writing into it fails.
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit tiny = saved;
    tiny.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    // The limit and the signal disposition are restored right after save, before any ASSERT could
    // leave the test early with them still in force.
    auto result = save(AoipConfig{});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::strerror(EFBIG));
    EXPECT_EQ(read_file(home.settings_path()), old);
    // The temporary file from the failed write must be removed as well.
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();

    // The settings path taken by a directory: the rename fails.
    fs::remove(home.settings_path());
    // A non-empty directory at the settings path makes renaming the temporary file over it fail
    // with EISDIR, and the directory with its contents stays.
    fs::create_directories(home.settings_path() / "keep");
    result = save(AoipConfig{});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::strerror(EISDIR));
    EXPECT_TRUE(fs::is_directory(home.settings_path() / "keep"));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Store, SaveReportsADirectoryThatCannotBeCreated) {
    // ~/.config is a regular file, so no directory can be made below it.
    {
        // A regular file where the .config directory belongs makes creating the directories below
        // it fail with ENOTDIR, and the file itself is left untouched.
        std::ofstream f(home.path() / ".config");
        f << "not a directory";
    }
    auto result = save(AoipConfig{});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::strerror(ENOTDIR));
    EXPECT_EQ(read_file(home.path() / ".config"), "not a directory");
}

// A file that cannot be read as settings: the reason with its position, the defaults, and the
// bytes kept beside the file before a save replaces it.
TEST_F(Store, UnreadableFileIsReportedAndKeptBesideTheNewOne) {
    const std::string good = to_json_pretty(AoipConfig{});
    struct Case {
        const char* what;
        std::string content;
        std::string problem; // start of the reason; it ends with its line and column
    } cases[] = {
        {"trailing comma", "{\n  \"mode\": \"rx\",\n}", "syntax error at line 3 column 1"},
        {"byte-order mark", "\xEF\xBB\xBF" + good, "syntax error at line 1 column 1"},
        {"random bytes", std::string("\x8f\x00\x13{\"\xc0\x01]", 8), "syntax error at line 1 column 1"},
        {"value out of range", std::string(good).replace(good.find("7171"), 4, "70000"),
         "invalid value: integer `70000`, expected u16 at line 4 column "},
        {"passphrase too short", std::string(good).replace(good.find("\"listen_port\": 5004"), 19,
                                                           "\"listen_port\": 5004, \"passphrase\": \"short\""),
         "invalid length 5 for `passphrase`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home.path() / ".config"); // a fresh settings folder for each case
        home.write_settings(c.content);
        // load_report gives the defaults together with the reason text and writes nothing.
        auto report = load_report();
        EXPECT_EQ(report.config, AoipConfig{});
        ASSERT_TRUE(report.problem.has_value());
        EXPECT_TRUE(report.problem->starts_with(c.problem)) << *report.problem;
        EXPECT_NE(report.problem->find(" at line "), std::string::npos);
        EXPECT_TRUE(leftovers().empty()) << "loading alone writes nothing";

        // The first save after a bad load keeps the bad bytes in a file named aoip.json.invalid-
        // plus a suffix whose length matches the sample name below, then writes the defaults.
        ASSERT_TRUE(save(AoipConfig{}).has_value());
        EXPECT_EQ(read_file(home.settings_path()), good);
        auto kept = leftovers();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(kept[0].starts_with("aoip.json.invalid-")) << kept[0];
        EXPECT_EQ(kept[0].size(), std::string("aoip.json.invalid-20250101T000000Z").size()) << kept[0];
        EXPECT_EQ(read_file(home.settings_path().parent_path() / kept[0]), c.content);

        // The saved file is good: the next save keeps nothing more.
        ASSERT_TRUE(save(AoipConfig{}).has_value());
        EXPECT_EQ(leftovers().size(), 1u);
    }

    // A missing file and a good one are no problem.
    fs::remove_all(home.settings_path().parent_path());
    // Neither a missing settings directory nor a good file yields a problem.
    EXPECT_FALSE(load_report().problem.has_value());
    home.write_settings(good);
    EXPECT_FALSE(load_report().problem.has_value());
}

