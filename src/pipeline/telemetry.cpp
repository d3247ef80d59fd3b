/*
 * Keeps a live link record for one direction, TX or RX. `attach` finds the network, jitter-buffer
 * and level elements of a pipeline and installs pad probes. The probes count bytes, datagrams and
 * full-scale samples into atomics they share with the Direction. `tick`, called periodically,
 * turns those counters and the elements' stats properties into bit rate, SRT figures and loss
 * percentage, judges silence, raises or clears alarms and publishes the record into the shared
 * link. `on_message` feeds level readings from the bus, while `set_state`, `unconfigured` and
 * `detach` carry the direction's life cycle and clear what belongs to one pipeline.
 */
#include "pipeline/telemetry.hpp"

#include "pipeline/log.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace corvane::pipeline::telemetry {

using Clock = std::chrono::steady_clock;
using stats::Alarm;
using stats::LinkState;

// Written by pad probes on streaming threads and read by tick, hence atomics; each probe holds its
// own shared pointer to them, freed when the probe is removed.
struct Direction::Counters {
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> datagrams{0};
    std::atomic<std::uint64_t> clipped{0};
};

namespace {

std::string factory_name(GstElement* e) {
    GstElementFactory* f = gst_element_get_factory(e);
    return f ? GST_OBJECT_NAME(f) : "";
}

// Any numeric field as a double; empty when absent or not a number.
std::optional<double> number_field(const GstStructure* s, const char* name) {
    // The transform lets integer fields serve too, e.g. a guint64 count of 42 comes back as 42.0.
    const GValue* v = s ? gst_structure_get_value(s, name) : nullptr;
    if (!v)
        return std::nullopt;
    GValue d = G_VALUE_INIT;
    g_value_init(&d, G_TYPE_DOUBLE);
    if (!g_value_type_transformable(G_VALUE_TYPE(v), G_TYPE_DOUBLE) || !g_value_transform(v, &d)) {
        g_value_unset(&d);
        return std::nullopt;
    }
    double out = g_value_get_double(&d);
    g_value_unset(&d);
    return out;
}

std::optional<std::uint64_t> count_field(const GstStructure* s, const char* name) {
    // Negative numbers are refused and fractions truncated, e.g. 12.9 gives 12.
    auto v = number_field(s, name);
    if (!v || *v < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(*v);
}

// The per-channel doubles of a level message field (a GValueArray in GStreamer 1.22).
std::vector<std::optional<double>> level_values(const GstStructure* s, const char* name) {
    std::vector<std::optional<double>> out;
    const GValue* field = gst_structure_get_value(s, name);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!field || !G_VALUE_HOLDS(field, g_value_array_get_type()))
        return out;
    auto* array = static_cast<GValueArray*>(g_value_get_boxed(field));
    for (guint i = 0; array && i < array->n_values; ++i) {
        const GValue* v = &array->values[i];
        if (!G_VALUE_HOLDS_DOUBLE(v))
            continue;
        double db = g_value_get_double(v);
        // A non-finite value, such as minus infinity for a silent channel, becomes an empty entry
        // rather than being dropped, so positions still follow channels.
        out.push_back(std::isfinite(db) ? std::optional<double>(db) : std::nullopt);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    return out;
}

// Full-scale samples in one buffer of raw audio, for the formats the level element takes.
std::uint64_t full_scale_samples(GstBuffer* buffer, const std::string& format) {
    GstMapInfo map;
    // A buffer that cannot be mapped counts as 0, as does any format not listed below, though that
    // one is still mapped and unmapped.
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return 0;
    std::uint64_t n = 0;
    // The first argument only selects T. Samples are read by memcpy so unaligned data is fine, and
    // trailing bytes short of one sample are ignored. Each sample counts on its own, e.g. one
    // S16LE stereo frame of 32767 and -32768 adds 2.
    auto scan = [&]<class T>(T, auto clipped) {
        const std::size_t count = map.size / sizeof(T);
        for (std::size_t i = 0; i < count; ++i) {
            T v;
            std::memcpy(&v, map.data + i * sizeof(T), sizeof(T));
            n += clipped(v) ? 1 : 0;
        }
    };
    if (format == "S16LE")
        scan(std::int16_t{}, [](std::int16_t v) { return v == INT16_MAX || v == INT16_MIN; });
    else if (format == "S32LE")
        scan(std::int32_t{}, [](std::int32_t v) { return v == INT32_MAX || v == INT32_MIN; });
    else if (format == "F32LE")
        scan(float{}, [](float v) { return std::fabs(v) >= 1.0f; });
    else if (format == "F64LE")
        scan(double{}, [](double v) { return std::fabs(v) >= 1.0; });
    gst_buffer_unmap(buffer, &map);
    return n;
}

// Before caps are negotiated this returns an empty format, which makes full_scale_samples count
// nothing.
std::string caps_format(GstPad* pad) {
    gst::CapsPtr caps(gst_pad_get_current_caps(pad));
    if (!caps || gst_caps_get_size(caps.get()) == 0)
        return {};
    const char* f = gst_structure_get_string(gst_caps_get_structure(caps.get(), 0), "format");
    return f ? f : "";
}

using CountersPtr = std::shared_ptr<Direction::Counters>;

GstPadProbeReturn count_bytes(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& c = **static_cast<CountersPtr*>(data);
    auto add = [&](GstBuffer* b) {
        c.bytes += gst_buffer_get_size(b);
        ++c.datagrams;
    };
    // A buffer list counts each buffer, so every datagram in it adds one.
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        add(GST_PAD_PROBE_INFO_BUFFER(info));
    } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        for (guint i = 0; i < gst_buffer_list_length(list); ++i)
            add(gst_buffer_list_get(list, i));
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn count_clipped(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto& c = **static_cast<CountersPtr*>(data);
    // Only plain buffers are scanned; add_probe installs this probe for buffers alone.
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)
        c.clipped += full_scale_samples(GST_PAD_PROBE_INFO_BUFFER(info), caps_format(pad));
    return GST_PAD_PROBE_OK;
}

// Destroy notify of each probe: releases that probe's share of the counters when the probe is
// removed.
void free_counters(gpointer data) { delete static_cast<CountersPtr*>(data); }

long whole_secs(Clock::duration d) {
    // Truncates, e.g. 59.9 s logs as 59.
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

} // namespace

Direction::Direction(Dir dir, std::shared_ptr<stats::SharedLink> link, const Thresholds& thresholds)
    : dir_(dir), link_(std::move(link)), limits_(thresholds) {}

Direction::~Direction() { remove_probes(); }

const char* Direction::tag() const { return dir_ == Dir::Tx ? "TX" : "RX"; }

void Direction::publish() {
    std::optional<stats::DirectionLink> value;
    // An unconfigured direction publishes an empty slot; otherwise a copy of cur_ is moved in.
    if (configured_)
        value = cur_;
    link_->write([&](stats::Link& l) { (dir_ == Dir::Tx ? l.tx : l.rx) = std::move(value); });
}

void Direction::raise(Alarm alarm, bool on, Clock::time_point now, const std::string& detail) {
    auto& raised = raised_at_[static_cast<int>(alarm)];
    // Only a change is acted on, so callers can pass the current condition on every tick without
    // repeating logs.
    if (on == raised.has_value())
        return;
    auto log = logger(dir_ == Dir::Tx ? kTxTarget : kRxTarget);
    // Indexed by the alarm's underlying value, so this order has to follow Alarm's.
    static constexpr const char* kNames[] = {"silencio", "pérdida", "reintento"};
    const char* name = kNames[static_cast<int>(alarm)];
    if (on) {
        raised = now;
        cur_.alarms.push_back(alarm);
        // Sorting keeps the published list in one order whatever order the alarms were raised in.
        std::sort(cur_.alarms.begin(), cur_.alarms.end());
        log->warn("{}: alarma de {}: {}", tag(), name, detail);
    } else {
        log->info("{}: fin de la alarma de {} (duró {} s)", tag(), name, whole_secs(now - *raised));
        raised.reset();
        std::erase(cur_.alarms, alarm);
    }
}

void Direction::set_state(LinkState state, const std::string& error, unsigned attempt,
                          std::optional<Clock::time_point> next_attempt) {
    configured_ = true;
    // `since` moves only on a real state change or when it has never been set.
    if (state != cur_.state || cur_.since == std::chrono::system_clock::time_point{})
        cur_.since = std::chrono::system_clock::now();
    cur_.state = state;
    // An empty error keeps the previous one, so the last failure stays visible after recovery.
    if (!error.empty())
        cur_.last_error = error;
    cur_.attempt = attempt;
    // A next attempt time is kept only while Retrying; any other state clears it.
    cur_.next_attempt = state == LinkState::Retrying ? next_attempt : std::nullopt;
    // A new attempt after a failed one is still part of the retrying: the alarm lasts until a
    // start succeeds or the direction is stopped.
    bool retrying = state == LinkState::Retrying || (state == LinkState::Starting && attempt > 0);
    raise(Alarm::Retrying, retrying, Clock::now(), "intento " + std::to_string(attempt));
    publish();
}

void Direction::unconfigured() {
    // Detach runs while configured_ is still true, so it publishes its cleared figures before the
    // record is emptied below.
    detach();
    auto now = Clock::now();
    raise(Alarm::Retrying, false, now, {});
    configured_ = false;
    cur_ = {};
    publish();
}

void Direction::add_probe(GstElement* element, const char* pad_name, bool clip) {
    GstPad* pad = gst_element_get_static_pad(element, pad_name);
    // An element without that pad gets no probe.
    if (!pad)
        return;
    // The clip probe reads samples from single buffers; the byte probe takes buffer lists as well.
    auto type = clip ? GST_PAD_PROBE_TYPE_BUFFER
                     : static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                    GST_PAD_PROBE_TYPE_BUFFER_LIST);
    // The probe gets its own heap copy of the counters pointer, freed by free_counters.
    gulong id = gst_pad_add_probe(pad, type, clip ? count_clipped : count_bytes,
                                  new CountersPtr(counters_), free_counters);
    // The pad reference from gst_element_get_static_pad is kept here and released in
    // remove_probes.
    probes_.push_back(Probe{gst::add_ref(element), pad, id});
}

void Direction::remove_probes() {
    for (auto& p : probes_) {
        // Removing the probe calls free_counters for its data.
        gst_pad_remove_probe(p.pad, p.id);
        gst_object_unref(p.pad);
    }
    probes_.clear();
}

void Direction::attach(GstElement* pipeline) {
    // Clears the previous pipeline's probes and references first, so reattaching never doubles the
    // counting.
    detach();
    configured_ = true;
    attached_at_ = Clock::now();
    counters_ = std::make_shared<Counters>();
    gst::IteratorPtr it(gst_bin_iterate_recurse(GST_BIN(pipeline)));
    GValue item = G_VALUE_INIT;
    // Any result other than OK, including RESYNC, ends the walk. When several elements share a
    // factory, such as two srtsrc paths, the last one visited is kept.
    while (gst_iterator_next(it.get(), &item) == GST_ITERATOR_OK) {
        auto* e = GST_ELEMENT(g_value_get_object(&item));
        auto name = factory_name(e);
        if (name == "srtsink" || name == "srtsrc")
            srt_ = gst::add_ref(e);
        else if (name == "udpsink" || name == "udpsrc")
            udp_ = gst::add_ref(e);
        else if (name == "rtpjitterbuffer")
            jitter_buffer_ = gst::add_ref(e);
        else if (name == "level")
            level_ = gst::add_ref(e);
        g_value_reset(&item);
    }
    g_value_unset(&item);

    // The bytes are counted where the RTP packets meet the network element: what the sender hands
    // to it and what the receiver gets from it.
    if (GstElement* net = srt_ ? srt_.get() : udp_.get())
        add_probe(net, dir_ == Dir::Tx ? "sink" : "src", false);
    // The level element's input is scanned for full-scale samples.
    if (level_)
        add_probe(level_.get(), "sink", true);
    // Empty figure sets mark what kind of link this is before the first tick fills them.
    if (udp_)
        cur_.udp = stats::UdpFigures{};
    if (dir_ == Dir::Rx && jitter_buffer_)
        cur_.jitter_buffer = stats::JitterBufferFigures{};
    publish();
}

void Direction::detach() {
    // Removing the probes first stops the streaming threads from touching counters_ before it is
    // released.
    remove_probes();
    srt_.reset();
    udp_.reset();
    jitter_buffer_.reset();
    level_.reset();
    counters_.reset();
    bytes_history_.clear();
    loss_history_.clear();
    last_level_.reset();
    silent_since_.reset();
    auto now = Clock::now();
    // Clearing these alarms logs their end if they were on.
    raise(Alarm::Silence, false, now, {});
    raise(Alarm::Loss, false, now, {});
    cur_.audio = {};
    cur_.srt.reset();
    cur_.udp.reset();
    cur_.srt_connected.reset();
    cur_.bitrate_kbps.reset();
    cur_.jitter_buffer.reset();
    cur_.loss_pct.reset();
    cur_.protection.reset();
    // While unconfigured the slot stays empty, so nothing is written.
    if (configured_)
        publish();
}

void Direction::on_message(GstMessage* message) {
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ELEMENT || !gst_message_has_name(message, "level"))
        return;
    // Once a level element is known, level messages from other elements are ignored; before attach
    // any level message is taken.
    if (level_ && GST_MESSAGE_SRC(message) != GST_OBJECT(level_.get()))
        return;
    const GstStructure* s = gst_message_get_structure(message);
    cur_.audio.peak_dbfs = level_values(s, "peak");
    cur_.audio.rms_dbfs = level_values(s, "rms");
    auto now = Clock::now();
    last_level_ = now;
    // Silent when every channel is missing or below the threshold; an empty reading counts as
    // silent. With -50 dBFS, {-60, -45} is not silent.
    bool silent = std::all_of(cur_.audio.rms_dbfs.begin(), cur_.audio.rms_dbfs.end(),
                              [&](const auto& v) { return !v || *v < limits_.silence_dbfs; });
    if (!silent)
        silent_since_.reset();
    else if (!silent_since_)
        silent_since_ = now;
}

void Direction::judge_silence(Clock::time_point now) {
    // No level for a while: no audio reaches the level element, which is silence too.
    if (!last_level_ || now - *last_level_ > limits_.level_stale) {
        if (!cur_.audio.rms_dbfs.empty()) {
            std::fill(cur_.audio.rms_dbfs.begin(), cur_.audio.rms_dbfs.end(), std::nullopt);
            std::fill(cur_.audio.peak_dbfs.begin(), cur_.audio.peak_dbfs.end(), std::nullopt);
        }
        if (!silent_since_)
            silent_since_ = last_level_.value_or(now);
    }
    // E.g. hold 10 s and last reading at t=0: at t=12 the alarm is on and the detail says 12 s.
    bool on = silent_since_ && now - *silent_since_ >= limits_.silence_hold;
    raise(Alarm::Silence, on, now,
          "audio por debajo de " + std::to_string(static_cast<int>(limits_.silence_dbfs)) +
              " dBFS desde hace " + std::to_string(on ? whole_secs(now - *silent_since_) : 0) +
              " s");
}

void Direction::read_srt() {
    if (!srt_)
        return;
    GstStructure* raw = nullptr;
    g_object_get(srt_.get(), "stats", &raw, nullptr);
    gst::StructurePtr st(raw);
    const GstStructure* s = st.get();
    bool connected = false;
    // A listener reports one structure per connected caller; the link has one far end.
    if (s && gst_structure_has_field(s, "callers")) {
        const GValue* callers = gst_structure_get_value(s, "callers");
        s = nullptr;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (callers && G_VALUE_HOLDS(callers, g_value_array_get_type())) {
            auto* array = static_cast<GValueArray*>(g_value_get_boxed(callers));
            if (array && array->n_values > 0 && GST_VALUE_HOLDS_STRUCTURE(&array->values[0]))
                s = gst_value_get_structure(&array->values[0]);
        }
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    // A connection counts only when the structure carries an rtt-ms field.
    connected = s && gst_structure_has_field(s, "rtt-ms");

    auto log = logger(dir_ == Dir::Tx ? kTxTarget : kRxTarget);
    // srt_connected starts empty, so the first connected tick logs; the disconnect line comes only
    // after a connection was seen.
    if (connected && cur_.srt_connected != true)
        log->info("{}: SRT conectado con el otro extremo", tag());
    else if (!connected && cur_.srt_connected == true)
        log->warn("{}: SRT: el otro extremo se ha desconectado", tag());
    cur_.srt_connected = connected;
    if (!connected) {
        if (cur_.srt) { // the counters of the last connection stay; the live figures are gone
            cur_.srt->rtt_ms.reset();
            cur_.srt->rate_mbps.reset();
            cur_.srt->bandwidth_mbps.reset();
        }
        return;
    }
    stats::SrtFigures f;
    f.rtt_ms = number_field(s, "rtt-ms");
    f.latency_ms = number_field(s, "negotiated-latency-ms");
    f.bandwidth_mbps = number_field(s, "bandwidth-mbps");
    if (dir_ == Dir::Tx) {
        f.rate_mbps = number_field(s, "send-rate-mbps");
        f.packets = count_field(s, "packets-sent");
        f.lost = count_field(s, "packets-sent-lost");
        f.retransmitted = count_field(s, "packets-retransmitted");
        f.dropped = count_field(s, "packets-sent-dropped");
        f.bytes = count_field(s, "bytes-sent");
    } else {
        // The receiving element reports no count of retransmitted or dropped packets; the
        // retransmission requests it sent stand for the first.
        f.rate_mbps = number_field(s, "receive-rate-mbps");
        f.packets = count_field(s, "packets-received");
        f.lost = count_field(s, "packets-received-lost");
        f.retransmitted = count_field(s, "packet-nack-sent");
        f.dropped = count_field(s, "packets-received-dropped");
        f.bytes = count_field(s, "bytes-received");
    }
    cur_.srt = f;
}

void Direction::read_jitter_buffer(Clock::time_point now) {
    if (!jitter_buffer_)
        return;
    GstStructure* raw = nullptr;
    guint latency = 0;
    g_object_get(jitter_buffer_.get(), "stats", &raw, "latency", &latency, nullptr);
    gst::StructurePtr s(raw);
    stats::JitterBufferFigures jb;
    jb.latency_ms = latency;
    jb.pushed = count_field(s.get(), "num-pushed").value_or(0);
    jb.lost = count_field(s.get(), "num-lost").value_or(0);
    jb.late = count_field(s.get(), "num-late").value_or(0);
    jb.duplicates = count_field(s.get(), "num-duplicates").value_or(0);
    // The jitter buffer reports nanoseconds, e.g. 2,500,000 becomes 2.5 ms.
    jb.avg_jitter_ms = number_field(s.get(), "avg-jitter").value_or(0) / 1e6; // ns
    cur_.jitter_buffer = jb;
    // Right after attach no loss history is kept, so start-up losses do not count.
    if (now - attached_at_ < limits_.loss_settle)
        return;

    loss_history_.push_back({now, jb.pushed, jb.lost});
    // Keeps as front the newest sample at least one window old. With a 60 s window and samples at
    // 0, 30, 61, 90, the front is 30 at t=90.
    while (loss_history_.size() > 1 && now - loss_history_[1].at >= limits_.loss_window)
        loss_history_.pop_front();
    const auto& first = loss_history_.front();
    // The min keeps a counter that went down, from a new jitter buffer, from wrapping below zero.
    auto pushed = jb.pushed - std::min(jb.pushed, first.a);
    auto lost = jb.lost - std::min(jb.lost, first.b);
    cur_.loss_pct.reset();
    // E.g. 990 pushed and 10 lost in the span gives 1.0 %; nothing is reported until the span
    // covers bitrate_span.
    if (pushed + lost > 0 && now - first.at >= limits_.bitrate_span)
        cur_.loss_pct = 100.0 * static_cast<double>(lost) / static_cast<double>(pushed + lost);
    bool on = cur_.loss_pct && *cur_.loss_pct > limits_.loss_pct;
    char detail[96];
    std::snprintf(detail, sizeof detail, "%.1f %% de paquetes perdidos en los últimos %ld s",
                  cur_.loss_pct.value_or(0), whole_secs(limits_.loss_window));
    raise(Alarm::Loss, on, now, detail);
}

void Direction::measure_bitrate(Clock::time_point now) {
    if (!counters_)
        return;
    bytes_history_.push_back({now, counters_->bytes.load(), 0});
    // Same trimming as the loss window: the front stays the newest sample at least bitrate_span
    // old.
    while (bytes_history_.size() > 1 && now - bytes_history_[1].at >= limits_.bitrate_span)
        bytes_history_.pop_front();
    const auto& first = bytes_history_.front();
    auto span = std::chrono::duration<double>(now - first.at).count();
    // Reported once most of a span has been seen, so the first figure is not a burst's.
    if (span >= 0.8 * std::chrono::duration<double>(limits_.bitrate_span).count())
        cur_.bitrate_kbps = static_cast<double>(bytes_history_.back().a - first.a) * 8.0 / span / 1000.0;
    if (cur_.udp) {
        cur_.udp->bytes = counters_->bytes.load();
        cur_.udp->datagrams = counters_->datagrams.load();
    }
    cur_.audio.clipped = counters_->clipped.load();
}

void Direction::protection(stats::ProtectionFigures figures) {
    // Kept only while attached; otherwise the figures are dropped.
    if (counters_)
        cur_.protection = std::move(figures);
}

// Each tick publishes once, after the bit rate, SRT figures, the receiver's jitter buffer and the
// silence judgement are all updated.
void Direction::tick() {
    if (!counters_)
        return; // not attached
    auto now = Clock::now();
    measure_bitrate(now);
    read_srt();
    if (dir_ == Dir::Rx)
        read_jitter_buffer(now);
    judge_silence(now);
    publish();
}

} // namespace corvane::pipeline::telemetry
