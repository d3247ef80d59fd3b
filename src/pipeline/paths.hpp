#pragma once
// Keeps each path of a protected link alive by itself. A pipeline with two paths names their
// elements "path0", "path1" (media) and "path0_col", "path0_row", … (repair streams); when one of
// them fails (an SRT listener whose caller went away sends end-of-stream, an SRT sender reports an
// error), only that element is restarted, after a back-off, while the other path carries the
// programme. On the receiving side the keeper lets only the first copy of each packet through to
// the merge, and keeps a restarted source's new stream announcements to itself. The same keeper
// counts what each path delivers and what the correction decoder rebuilds.
//
// How the engine uses it, on the thread that runs `context`:
//   auto keeper = PathKeeper::attach(pipeline, context);   // once the pipeline plays
//   bus watch:  if (keeper && keeper->handles(message)) return;   // before anything else
//   stop:       keeper.reset();                            // before the pipeline goes to null
//
// Restarts and the periodic debug line of figures are sources on `context`; nothing else runs
// there. Counting runs in pad probes on the streaming threads.

#include "stats/link.hpp"

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvane::pipeline::paths {

inline constexpr const char* kPathsTarget = "corvane_aoip::pipeline::paths";

struct PathFigures {
    std::string name;            // "path0", "path1"
    std::uint64_t packets = 0;   // media packets the path sent or received
    std::uint64_t first = 0;     // received: packets whose first copy came on this path
    std::uint64_t restarts = 0;  // restarts of this path's elements
};

struct Figures {
    std::vector<PathFigures> paths; // media paths, in name order
    std::uint64_t duplicates = 0;   // received copies of packets another path delivered first
    std::uint64_t repaired = 0;     // packets the forward error correction decoder rebuilt
};

class PathKeeper {
  public:
    // Finds the path elements (and the repair decoder "repair") of a playing pipeline, installs its
    // probes and starts logging the figures at debug every `report_ms`. Empty when the pipeline
    // has neither.
    static std::unique_ptr<PathKeeper> attach(GstElement* pipeline, GMainContext* context,
                                              unsigned report_ms = 5000);
    ~PathKeeper();
    PathKeeper(const PathKeeper&) = delete;
    PathKeeper& operator=(const PathKeeper&) = delete;

    // True when `message` was an error of one path's element, which the keeper restarts; the
    // direction itself is then not to be restarted. Any other message: false.
    bool handles(GstMessage* message);

    Figures figures() const;
    // The same for the link record: the first copies and duplicates only where paths are
    // received, the repairs only where a decoder repairs.
    stats::ProtectionFigures link_figures() const;

    struct State;

  private:
    explicit PathKeeper(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

} // namespace corvane::pipeline::paths
