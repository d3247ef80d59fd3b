#pragma once
// Reading the service's metrics with a real Prometheus text-format parser (Debian's
// python3-prometheus-client), so that a test sees the text as a scraper would.

#include "binary.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace corvane::test {

// One line per sample: "<type> <name> <label=value,...> <value>", labels sorted by name. The
// parser's complaint instead, and `ok` false, when it refuses the text.
struct ParsedMetrics {
    bool ok = false;
    std::string samples;
};

inline ParsedMetrics parse_prometheus(const std::string& text) {
    auto file = std::filesystem::temp_directory_path() /
                ("corvane-metrics-" + std::to_string(::getpid()) + ".txt");
    std::ofstream(file) << text;
    const std::string script =
        "import sys\nfrom prometheus_client.parser import text_string_to_metric_families\n"
        "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
        "    for s in f.samples:\n"
        "        print(f.type, s.name, ','.join(k + '=' + v for k, v in sorted(s.labels.items())),"
        " s.value)\n";
    auto r = run_binary({"-c", script, file.string()}, {}, std::chrono::seconds(30),
                        "/usr/bin/python3");
    std::filesystem::remove(file);
    return {r.exit_code == 0, r.exit_code == 0 ? r.out : r.out + r.err};
}

} // namespace corvane::test
