#pragma once
// Records what the program's loggers write, so that tests can compare whole log lines.
// One sink is attached, once per process, to each target named; a LogCapture clears the records
// and waits for lines.

#include "pipeline/log.hpp"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testlog {

struct LogRecord {
    spdlog::level::level_enum level;
    std::string target;
    std::string text;
    bool operator==(const LogRecord&) const = default;
};

class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<LogRecord> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records_.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                            std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}

  private:
    std::vector<LogRecord> records_;
};

class LogCapture {
  public:
    explicit LogCapture(std::initializer_list<const char*> targets) {
        static std::set<std::string> attached;
        for (const char* target : targets) {
            auto log = pipeline::logger(target);
            if (attached.insert(target).second)
                log->sinks().push_back(sink());
        }
        sink()->clear();
    }

    std::vector<LogRecord> records() const { return sink()->records(); }
    void clear() { sink()->clear(); }

    std::vector<std::string> texts(const std::string& target) const {
        std::vector<std::string> out;
        for (auto& r : records())
            if (r.target == target)
                out.push_back(r.text);
        return out;
    }

    // True once a record equal to `wanted` has been written, waiting up to `limit`.
    bool wait_for(const LogRecord& wanted,
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        auto until = std::chrono::steady_clock::now() + limit;
        do {
            auto all = records();
            if (std::find(all.begin(), all.end(), wanted) != all.end())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

  private:
    static std::shared_ptr<RecordingSink> sink() {
        static auto s = std::make_shared<RecordingSink>();
        return s;
    }
};

} // namespace corvane::testlog
