#include "pipeline/paths.hpp"

#include "pipeline/gst.hpp"
#include "pipeline/log.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace corvane::pipeline::paths {
namespace {

constexpr unsigned kFirstDelayMs = 250;
constexpr unsigned kLongestDelayMs = 8000;
// Two copies of one packet arrive within a few hundred packets of each other; a sequence number
// comes back only after 65536. Arrivals further apart than this are a new packet.
constexpr std::uint32_t kSameCopyWindow = 16384;
// Packets into the correction decoder after which none it hands on can be one from before the
// keeper's probes (the decoder keeps at most one matrix).
constexpr std::uint64_t kRepairSettlePackets = 4096;

// "path<N>" is a media path, "path<N>_col" and "path<N>_row" carry its repair streams.
bool path_element_name(std::string_view name, bool& media) {
    if (!name.starts_with("path"))
        return false;
    auto rest = name.substr(4);
    auto digits = rest.find_first_not_of("0123456789");
    if (digits == 0)
        return false;
    auto suffix = digits == std::string_view::npos ? std::string_view() : rest.substr(digits);
    media = suffix.empty();
    return media || suffix == "_col" || suffix == "_row";
}

// The RTP sequence number and timestamp of a packet.
struct RtpId {
    std::uint16_t seq = 0;
    std::uint32_t timestamp = 0;
};

// Packets already seen, by the order of arrival. A copy has the sequence number and the timestamp
// of its original; a sender that started again numbers from elsewhere with other timestamps, so
// its packets are never taken for copies of the old ones.
class SeenTable {
  public:
    SeenTable() : at_(65536, 0), timestamp_(65536, 0) {}
    // True once `id` was marked within the window.
    bool seen(RtpId id) const {
        auto last = at_[id.seq];
        return last != 0 && clock_ - last <= kSameCopyWindow && timestamp_[id.seq] == id.timestamp;
    }
    // True for the first copy of `id` within the window; marks it seen either way.
    bool mark(RtpId id) {
        bool fresh = !seen(id);
        if (++clock_ == 0)
            clock_ = 1;
        if (fresh) {
            at_[id.seq] = clock_;
            timestamp_[id.seq] = id.timestamp;
        }
        return fresh;
    }

  private:
    std::vector<std::uint32_t> at_;
    std::vector<std::uint32_t> timestamp_;
    std::uint32_t clock_ = 0;
};

bool rtp_id(GstBuffer* buffer, RtpId& id) {
    guint8 bytes[8];
    if (gst_buffer_extract(buffer, 0, bytes, 8) != 8)
        return false;
    id.seq = static_cast<std::uint16_t>(bytes[2] << 8 | bytes[3]);
    id.timestamp = std::uint32_t{bytes[4]} << 24 | std::uint32_t{bytes[5]} << 16 |
                   std::uint32_t{bytes[6]} << 8 | bytes[7];
    return true;
}

struct PadRelease {
    void operator()(GstPad* p) const noexcept { gst_object_unref(p); }
};
using PadPtr = std::unique_ptr<GstPad, PadRelease>;

struct Path {
    std::string name;
    bool media = false;
    bool receives = false;
    // What a restart cycles through the null state: the path's element and, on the sending side,
    // the queue of its branch; downstream first.
    std::vector<gst::ElementPtr> restart;
    // The pad that feeds the branch on the sending side: it drops packets while the branch
    // restarts, so that the tee never sees the branch's failure.
    PadPtr guard;
    std::atomic<std::uint64_t> packets{0};
    std::atomic<std::uint64_t> first{0};
    std::atomic<std::uint64_t> restarts{0};
    std::atomic<unsigned> failures{0};
    GSource* pending = nullptr; // the scheduled restart, under State::mutex
};

} // namespace

struct PathKeeper::State {
    gst::ContextPtr context;
    std::vector<std::unique_ptr<Path>> paths;
    std::string target;

    std::mutex mutex; // the tables, `pending` of every path, `report`, `closed`
    SeenTable arrivals;
    SeenTable into_repair;
    SeenTable out_of_repair;
    std::optional<std::uint16_t> first_into_repair;
    std::uint64_t into_repair_count = 0;
    std::uint64_t rebuilt = 0;       // out of the decoder, not seen going in
    std::uint64_t rebuilt_early = 0; // of those, the ones whose original went in afterwards
    std::atomic<std::uint64_t> duplicates{0};
    bool repairs = false; // the pipeline has a correction decoder
    GSource* report = nullptr;
    bool closed = false;

    std::vector<std::pair<PadPtr, gulong>> probes;
};

namespace {

using State = PathKeeper::State;
using StatePtr = std::shared_ptr<State>;

// What a probe or a source carries: a share of the keeper's state, and the path concerned.
struct Job {
    StatePtr state;
    Path* path;
};
void delete_job(gpointer p) { delete static_cast<Job*>(p); }

void schedule_restart(const StatePtr& s, Path& p);

void restart(const StatePtr& s, Path& p) {
    gulong drop = 0;
    if (p.guard)
        drop = gst_pad_add_probe(
            p.guard.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr,
            nullptr);
    for (auto& e : p.restart)
        gst_element_set_state(e.get(), GST_STATE_NULL);
    bool ok = true;
    for (auto& e : p.restart)
        ok = gst_element_sync_state_with_parent(e.get()) && ok;
    if (p.guard) {
        // Linking again makes the pad send its caps and segment to the restarted branch first.
        if (PadPtr peer{gst_pad_get_peer(p.guard.get())}) {
            gst_pad_unlink(p.guard.get(), peer.get());
            gst_pad_link(p.guard.get(), peer.get());
        }
        gst_pad_remove_probe(p.guard.get(), drop);
    }
    auto count = ++p.restarts;
    logger(s->target)->info("Camino {}: reiniciado (vez {})", p.name, count);
    if (!ok)
        schedule_restart(s, p);
}

gboolean on_restart(gpointer data) {
    auto* job = static_cast<Job*>(data);
    {
        std::lock_guard lock(job->state->mutex);
        if (job->state->closed)
            return G_SOURCE_REMOVE;
        g_source_unref(std::exchange(job->path->pending, nullptr));
    }
    restart(job->state, *job->path);
    return G_SOURCE_REMOVE;
}

void schedule_restart(const StatePtr& s, Path& p) {
    std::lock_guard lock(s->mutex);
    if (s->closed || p.pending)
        return;
    unsigned tries = std::min(p.failures.fetch_add(1), 5u);
    unsigned delay = std::min(kLongestDelayMs, kFirstDelayMs << tries);
    p.pending = g_timeout_source_new(delay);
    g_source_set_callback(p.pending, on_restart, new Job{s, &p}, delete_job);
    g_source_attach(p.pending, s->context.get());
}

GstPadProbeReturn on_received(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* job = static_cast<Job*>(data);
    Path& p = *job->path;
    if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        switch (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info))) {
        case GST_EVENT_EOS:
            // A source that ended (an SRT listener whose caller left) must not end the merge: its
            // end-of-stream stays here and the source starts listening again.
            schedule_restart(job->state, p);
            return GST_PAD_PROBE_DROP;
        case GST_EVENT_STREAM_START:
        case GST_EVENT_SEGMENT:
            // A restarted source announces a new stream; after the merge it is the same stream
            // going on, and a new one would reset the decoder: a hole of a frame or two.
            return p.restarts.load() > 0 ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
        default:
            return GST_PAD_PROBE_OK;
        }
    }
    p.failures.store(0, std::memory_order_relaxed);
    if (!p.media)
        return GST_PAD_PROBE_OK;
    ++p.packets;
    RtpId id;
    if (!rtp_id(GST_PAD_PROBE_INFO_BUFFER(info), id))
        return GST_PAD_PROBE_OK;
    bool fresh = false;
    {
        std::lock_guard lock(job->state->mutex);
        fresh = job->state->arrivals.mark(id);
    }
    if (fresh) {
        ++p.first;
        return GST_PAD_PROBE_OK;
    }
    ++job->state->duplicates;
    return GST_PAD_PROBE_DROP;
}

GstPadProbeReturn on_sent(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* job = static_cast<Job*>(data);
    if (job->path->media)
        ++job->path->packets;
    return GST_PAD_PROBE_OK;
}

// The decoder rebuilds a packet as soon as the repair packets of its row or column have come and
// all the others of that row or column are there: a repair packet that overtakes the last media
// packet of its row (the streams travel apart) has that packet rebuilt although it arrives a moment
// later. A packet out of the decoder counts as rebuilt when it never went in, less those whose
// original went in afterwards; of two copies out of the decoder only the first goes on.
GstPadProbeReturn on_repair(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* job = static_cast<Job*>(data);
    RtpId id;
    if (!rtp_id(GST_PAD_PROBE_INFO_BUFFER(info), id))
        return GST_PAD_PROBE_OK;
    auto& s = *job->state;
    std::lock_guard lock(s.mutex);
    if (GST_PAD_IS_SINK(pad)) {
        if (!s.first_into_repair)
            s.first_into_repair = id.seq;
        ++s.into_repair_count;
        if (s.into_repair.mark(id) && s.out_of_repair.seen(id))
            ++s.rebuilt_early;
        return GST_PAD_PROBE_OK;
    }
    if (!s.out_of_repair.mark(id))
        return GST_PAD_PROBE_DROP;
    // The decoder also hands on packets that went in before the probes were there, just after
    // they were put on; sequence numbers half a cycle on read as earlier again.
    bool after_attach =
        s.into_repair_count > kRepairSettlePackets ||
        (s.first_into_repair && static_cast<std::int16_t>(id.seq - *s.first_into_repair) >= 0);
    if (after_attach && !s.into_repair.seen(id))
        ++s.rebuilt;
    return GST_PAD_PROBE_OK;
}

void add_probe(const StatePtr& s, GstPad* pad, GstPadProbeType type, GstPadProbeCallback callback,
               Path* path) {
    gulong id = gst_pad_add_probe(pad, type, callback, new Job{s, path}, delete_job);
    s->probes.emplace_back(PadPtr(GST_PAD(gst_object_ref(pad))), id);
}

// A sending path's element, with the queue in front of it and the pad that feeds that queue.
void find_branch(Path& p, GstElement* sink) {
    PadPtr sink_pad{gst_element_get_static_pad(sink, "sink")};
    PadPtr peer{sink_pad ? gst_pad_get_peer(sink_pad.get()) : nullptr};
    gst::ElementPtr queue{peer ? gst_pad_get_parent_element(peer.get()) : nullptr};
    if (!queue || std::string_view(GST_OBJECT_NAME(gst_element_get_factory(queue.get()))) != "queue")
        return;
    PadPtr queue_sink{gst_element_get_static_pad(queue.get(), "sink")};
    p.guard.reset(gst_pad_get_peer(queue_sink.get()));
    p.restart.push_back(std::move(queue));
}

std::vector<gst::ElementPtr> top_level_elements(GstElement* pipeline) {
    std::vector<gst::ElementPtr> out;
    gst::IteratorPtr it(gst_bin_iterate_elements(GST_BIN(pipeline)));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it.get(), &item) == GST_ITERATOR_OK) {
        out.push_back(gst::add_ref(GST_ELEMENT(g_value_get_object(&item))));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    return out;
}

std::string report_line(const Figures& f) {
    std::uint64_t firsts = 0;
    for (const auto& p : f.paths)
        firsts += p.first;
    std::string line = "Caminos:";
    for (const auto& p : f.paths) {
        line += " " + p.name + " " + std::to_string(p.packets) + " paquetes";
        if (firsts > 0)
            line += fmt::format(" ({:.1f} % primero)", 100.0 * double(p.first) / double(firsts));
        line += ", " + std::to_string(p.restarts) + " reinicios;";
    }
    return line + " duplicados " + std::to_string(f.duplicates) + ", reparados por FEC " +
           std::to_string(f.repaired);
}

Figures figures_of(State& s) {
    Figures f;
    for (const auto& p : s.paths) {
        if (!p->media)
            continue;
        f.paths.push_back({p->name, p->packets.load(), p->first.load(), p->restarts.load()});
    }
    f.duplicates = s.duplicates.load();
    std::lock_guard lock(s.mutex);
    f.repaired = s.rebuilt - std::min(s.rebuilt, s.rebuilt_early);
    return f;
}

gboolean on_report(gpointer data) {
    auto* s = static_cast<StatePtr*>(data);
    logger((*s)->target)->debug("{}", report_line(figures_of(**s)));
    return G_SOURCE_CONTINUE;
}

} // namespace

PathKeeper::PathKeeper(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<PathKeeper> PathKeeper::attach(GstElement* pipeline, GMainContext* context,
                                               unsigned report_ms) {
    auto s = std::make_shared<State>();
    s->context.reset(g_main_context_ref(context));
    s->target = kPathsTarget;
    gst::ElementPtr repair;
    for (auto& e : top_level_elements(pipeline)) {
        std::string_view name = GST_OBJECT_NAME(e.get());
        bool media = false;
        if (name == "repair") {
            repair = std::move(e);
            continue;
        }
        if (!path_element_name(name, media))
            continue;
        auto p = std::make_unique<Path>();
        p->name = name;
        p->media = media;
        p->receives = GST_OBJECT_FLAG_IS_SET(e.get(), GST_ELEMENT_FLAG_SOURCE);
        p->restart.push_back(gst::add_ref(e.get()));
        if (!p->receives)
            find_branch(*p, e.get());
        s->paths.push_back(std::move(p));
    }
    if (s->paths.empty() && !repair)
        return nullptr;
    std::ranges::sort(s->paths, {}, [](const auto& p) { return p->name; });

    for (auto& p : s->paths) {
        GstElement* e = p->restart.front().get();
        if (p->receives) {
            PadPtr pad{gst_element_get_static_pad(e, "src")};
            add_probe(s, pad.get(),
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      on_received, p.get());
        } else {
            PadPtr pad{gst_element_get_static_pad(e, "sink")};
            add_probe(s, pad.get(), GST_PAD_PROBE_TYPE_BUFFER, on_sent, p.get());
        }
    }
    if (repair) {
        s->repairs = true;
        for (const char* side : {"sink", "src"}) {
            PadPtr pad{gst_element_get_static_pad(repair.get(), side)};
            add_probe(s, pad.get(), GST_PAD_PROBE_TYPE_BUFFER, on_repair, nullptr);
        }
    }
    if (report_ms > 0) {
        s->report = g_timeout_source_new(report_ms);
        g_source_set_callback(s->report, on_report, new StatePtr(s),
                              [](gpointer p) { delete static_cast<StatePtr*>(p); });
        g_source_attach(s->report, context);
    }
    return std::unique_ptr<PathKeeper>(new PathKeeper(std::move(s)));
}

PathKeeper::~PathKeeper() {
    for (auto& [pad, id] : state_->probes)
        gst_pad_remove_probe(pad.get(), id);
    state_->probes.clear();
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    for (auto& p : state_->paths) {
        if (p->pending) {
            g_source_destroy(p->pending);
            g_source_unref(std::exchange(p->pending, nullptr));
        }
    }
    if (state_->report) {
        g_source_destroy(state_->report);
        g_source_unref(std::exchange(state_->report, nullptr));
    }
}

bool PathKeeper::handles(GstMessage* message) {
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR || !GST_MESSAGE_SRC(message))
        return false;
    GstObject* source = GST_MESSAGE_SRC(message);
    for (auto& p : state_->paths) {
        bool ours = std::ranges::any_of(p->restart, [&](const gst::ElementPtr& e) {
            auto* object = GST_OBJECT(e.get());
            return source == object || gst_object_has_as_ancestor(source, object);
        });
        if (!ours)
            continue;
        gst::ErrorPtr error;
        GError* raw = nullptr;
        gst_message_parse_error(message, &raw, nullptr);
        error.reset(raw);
        logger(state_->target)
            ->warn("Camino {}: {}; se reinicia solo este camino", p->name,
                   error ? error->message : "error");
        schedule_restart(state_, *p);
        return true;
    }
    return false;
}

Figures PathKeeper::figures() const { return figures_of(*state_); }

stats::ProtectionFigures PathKeeper::link_figures() const {
    auto f = figures_of(*state_);
    bool receives = std::ranges::any_of(state_->paths, [](const auto& p) { return p->receives; });
    stats::ProtectionFigures out;
    for (const auto& p : f.paths)
        out.paths.push_back(
            {p.name, p.packets, receives ? std::optional(p.first) : std::nullopt, p.restarts});
    if (receives)
        out.duplicates = f.duplicates;
    if (state_->repairs)
        out.repaired = f.repaired;
    return out;
}

} // namespace corvane::pipeline::paths
