// The path keeper on pipelines of the test's own, run by a main loop of the test's own: one path
// of a two-path SRT link fails and comes back while the other carries every packet; repairs of
// the forward error correction decoder are counted; only a path's own errors are taken over.

#include "pipeline/gst.hpp"
#include "pipeline/paths.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace corvane::pipeline;
using paths::PathKeeper;
using corvane::test::free_udp_port;

// Parses a launch description into a pipeline and fails the test on any parse error. gst_init does
// nothing after the first call, and ref_sink takes ownership of the floating reference.
gst::PipelinePtr launch(const std::string& description) {
    gst_init(nullptr, nullptr);
    GError* raw = nullptr;
    GstElement* p = gst_parse_launch(description.c_str(), &raw);
    gst::ErrorPtr error(raw);
    EXPECT_FALSE(error) << (error ? error->message : "") << "\n" << description;
    return gst::PipelinePtr(p ? GST_ELEMENT(gst_object_ref_sink(p)) : nullptr);
}

// The lookup's temporary reference is released on return, so the pointer is valid only while the
// pipeline lives.
GstElement* by_name(GstElement* pipeline, const char* name) {
    gst::ElementPtr e(gst_bin_get_by_name(GST_BIN(pipeline), name));
    return e.get(); // the pipeline keeps its own reference
}

// A main loop on a context of the test's own, with a bus watch per pipeline that gives each
// message to that pipeline's keeper first and records whatever the keeper leaves.
class Loop {
  public:
    // The context becomes the thread default, so bus watches and keepers attached with it run only
    // while this loop runs.
    Loop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_.get(), FALSE)) {
        g_main_context_push_thread_default(context_.get());
    }
    // Watches are removed before the context is popped, and removing each watch frees its Watch
    // entry through the destroy notify.
    ~Loop() {
        for (auto& bus : buses_)
            gst_bus_remove_watch(bus.get());
        g_main_context_pop_thread_default(context_.get());
    }
    GMainContext* context() { return context_.get(); }

    // keeper points at the test's unique_ptr, so a watch can be set up before its keeper is
    // attached and sees the keeper once it is assigned; label prefixes this pipeline's entries in
    // unhandled.
    void watch(GstElement* pipeline, std::unique_ptr<PathKeeper>* keeper, std::string label) {
        auto* entry = new Watch{this, keeper, std::move(label)};
        gst::BusPtr bus(gst_element_get_bus(pipeline));
        // The watch goes to the thread-default context, which is the loop's.
        gst_bus_add_watch_full(
            bus.get(), G_PRIORITY_DEFAULT,
            [](GstBus*, GstMessage* m, gpointer data) -> gboolean {
                auto* w = static_cast<Watch*>(data);
                // A message the keeper takes is not recorded. Errors and end-of-stream messages it
                // leaves are recorded, and everything else passes silently; the watch always stays
                // in place.
                if (*w->keeper && (*w->keeper)->handles(m))
                    return TRUE;
                if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS)
                    w->loop->unhandled.push_back(w->label + ": " + GST_MESSAGE_TYPE_NAME(m) +
                                                 " from " + GST_MESSAGE_SRC_NAME(m));
                return TRUE;
            },
            entry, [](gpointer p) { delete static_cast<Watch*>(p); });
        // Keeps a bus reference so the destructor can remove the watch.
        buses_.push_back(std::move(bus));
    }

    // Runs the loop for `ms`, or until `done` holds (checked every 50 ms).
    void run(unsigned ms, std::function<bool()> done = [] { return false; }) {
        // Lives on this call's stack, which is why both sources are destroyed before returning.
        struct Until {
            GMainLoop* loop;
            std::function<bool()> done;
        } until{loop_.get(), std::move(done)};
        // Polls done every 50 ms and quits on the first true; otherwise the stop source ends the
        // run after ms.
        GSource* check = g_timeout_source_new(50);
        g_source_set_callback(check, [](gpointer p) -> gboolean {
            auto* u = static_cast<Until*>(p);
            if (u->done())
                g_main_loop_quit(u->loop);
            return G_SOURCE_CONTINUE;
        }, &until, nullptr);
        g_source_attach(check, context_.get());
        GSource* stop = g_timeout_source_new(ms);
        g_source_set_callback(stop, [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        }, loop_.get(), nullptr);
        g_source_attach(stop, context_.get());
        // Blocks until one of the two sources quits the loop; the other may still be pending and
        // is destroyed below.
        g_main_loop_run(loop_.get());
        g_source_destroy(check);
        g_source_unref(check);
        g_source_destroy(stop);
        g_source_unref(stop);
    }

    // Errors and end-of-stream messages no keeper took, each written as label, type and source
    // name; the tests expect this to stay empty.
    std::vector<std::string> unhandled;

  private:
    struct Watch {
        Loop* loop;
        std::unique_ptr<PathKeeper>* keeper;
        std::string label;
    };
    gst::ContextPtr context_;
    gst::LoopPtr loop_;
    std::vector<gst::BusPtr> buses_;
};

// Reads one counter from the stats structure of the element named jb; a missing field leaves 0.
std::uint64_t jitter_stat(GstElement* pipeline, const char* field) {
    GstStructure* raw = nullptr;
    g_object_get(by_name(pipeline, "jb"), "stats", &raw, nullptr);
    gst::StructurePtr stats(raw);
    guint64 value = 0;
    gst_structure_get_uint64(stats.get(), field, &value);
    return value;
}

// at() throws if the keeper reports fewer paths than asked for.
const paths::PathFigures& path(const paths::Figures& f, std::size_t i) { return f.paths.at(i); }

// Two SRT paths carry the same RTP stream into one funnel. One sender path is made to fail and
// must come back, while the other keeps the jitter buffer free of losses.
TEST(PathKeeper, OnePathFailsAndReturnsWhileTheOtherCarriesEveryPacket) {
    auto port0 = free_udp_port();
    auto port1 = free_udp_port();
    const std::string caps = "application/x-rtp,encoding-name=OPUS,payload=96";
    // Both listeners feed one funnel in front of the jitter buffer, so each packet can arrive
    // twice; the names path0 and path1 mark the paths for the keeper.
    auto rx = launch("srtsrc name=path0 uri=srt://:" + std::to_string(port0) + " ! " +
                     caps + " ! funnel name=merge ! rtpjitterbuffer name=jb latency=200 do-lost=true ! "
                     "fakesink sync=false srtsrc name=path1 uri=srt://:" + std::to_string(port1) + " ! " + caps +
                     " ! merge.");
    // Each tee branch turns errors and end-of-stream into plain OK flow returns and drops data
    // older than 200 ms (200000000 ns) in its queue, so one failing path stalls neither the tee
    // nor the other path.
    const std::string branch = ". ! errorignore ignore-eos=true convert-to=ok ! queue leaky=downstream "
                               "max-size-buffers=0 max-size-bytes=0 max-size-time=200000000 ! ";
    auto tx = launch("audiotestsrc is-live=true ! audio/x-raw,rate=48000,channels=2 ! opusenc ! "
                     "rtpopuspay ! tee name=paths paths" + branch + "srtsink name=path0 uri=srt://127.0.0.1:" +
                     std::to_string(port0) + " paths" + branch + "srtsink name=path1 uri=srt://127.0.0.1:" +
                     std::to_string(port1));
    ASSERT_TRUE(rx && tx);

    Loop loop;
    std::unique_ptr<PathKeeper> rx_keeper, tx_keeper;
    // Watches go on before PLAYING; the keepers are attached afterwards, and the watches reach
    // them through the pointers.
    loop.watch(rx.get(), &rx_keeper, "rx");
    loop.watch(tx.get(), &tx_keeper, "tx");
    gst_element_set_state(rx.get(), GST_STATE_PLAYING);
    gst_element_set_state(tx.get(), GST_STATE_PLAYING);
    rx_keeper = PathKeeper::attach(rx.get(), loop.context());
    tx_keeper = PathKeeper::attach(tx.get(), loop.context());
    ASSERT_TRUE(rx_keeper && tx_keeper);

    // Waits up to 10 s for more than 50 packets on each receiving path.
    auto both_flowing = [&] {
        auto f = rx_keeper->figures();
        return path(f, 0).packets > 50 && path(f, 1).packets > 50;
    };
    loop.run(10000, both_flowing);
    ASSERT_TRUE(both_flowing());

    // The sender's second connection fails: its branch restarts, the listener sees its caller go
    // (end-of-stream), restarts by itself and takes the new connection.
    GstElement* failing = by_name(tx.get(), "path1");
    // An error posted from the sender's path1 sink acts as a write failure on that connection.
    GError* error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_WRITE, "peer lost");
    gst_element_post_message(failing, gst_message_new_error(GST_OBJECT(failing), error, "test"));
    g_error_free(error);
    // Taken before the failure, so later counts can be compared with it.
    auto before = rx_keeper->figures();
    auto back = [&] {
        auto f = rx_keeper->figures();
        // Recovery means the receiver has counted at least one restart of path1 and more than 100
        // new packets on it.
        return path(f, 1).restarts >= 1 && path(f, 1).packets > path(before, 1).packets + 100;
    };
    loop.run(20000, back);
    EXPECT_TRUE(back()) << "path1 received " << path(rx_keeper->figures(), 1).packets;

    auto rx_figures = rx_keeper->figures();
    auto tx_figures = tx_keeper->figures();
    // Only the failed sender path restarted, and the receiver's path0 never did.
    EXPECT_EQ(path(tx_figures, 1).restarts, 1u);
    EXPECT_EQ(path(tx_figures, 0).restarts, 0u);
    EXPECT_EQ(path(rx_figures, 0).restarts, 0u);
    EXPECT_GT(path(rx_figures, 0).packets, path(before, 0).packets + 100);
    // While both paths run, each packet arrives twice, so more than 100 duplicates are expected.
    EXPECT_GT(rx_figures.duplicates, 100u);
    // Every packet received on a path is either the first copy of its sequence, on some path, or a
    // duplicate.
    EXPECT_EQ(path(rx_figures, 0).first + path(rx_figures, 1).first + rx_figures.duplicates,
              path(rx_figures, 0).packets + path(rx_figures, 1).packets);
    // path0 alone kept the stream whole during the outage, so the jitter buffer reports no loss.
    EXPECT_EQ(jitter_stat(rx.get(), "num-lost"), 0u);
    // The posted error was taken by the tx keeper, so nothing is left unhandled.
    EXPECT_EQ(loop.unhandled, std::vector<std::string>{});

    // The keepers are dropped first, while the pipelines and the loop still exist.
    tx_keeper.reset();
    rx_keeper.reset();
}

// Disabled: the keeper counts about five times as many repairs as packets were dropped; the
// decoder's output is not yet told apart correctly (a rebuilt packet against a packet pushed
// again). Enable once the count is fixed.
TEST(PathKeeper, CountsRepairsOfTheCorrectionDecoder) {
    // Raw 16-bit audio is packed into RTP, protected with a 5 by 5 SMPTE 2022-1 matrix, thinned by
    // identity at a 3 % drop rate and then repaired. The encoder's two FEC streams reach the
    // decoder through queues.
    auto p = launch("audiotestsrc is-live=true samplesperbuffer=694 ! "
                    "audio/x-raw,format=S16BE,rate=192000,channels=1 ! rtpL16pay pt=96 ssrc=0 ! "
                    "rtpst2022-1-fecenc name=fec columns=5 rows=5 ! identity name=loss drop-probability=0.03 ! "
                    "rtpst2022-1-fecdec name=repair ! rtpjitterbuffer name=jb latency=300 ! fakesink sync=false "
                    "fec.fec_0 ! queue ! repair.fec_0 fec.fec_1 ! queue ! repair.fec_1");
    ASSERT_TRUE(p);
    // Atomic because pad probes run on streaming threads while the test reads the counts.
    std::atomic<std::uint64_t> sent{0}, passed{0};
    auto count = [](GstPad*, GstPadProbeInfo*, gpointer n) {
        ++*static_cast<std::atomic<std::uint64_t>*>(n);
        return GST_PAD_PROBE_OK;
    };
    gst::ElementPtr loss(gst_bin_get_by_name(GST_BIN(p.get()), "loss"));
    // Buffers entering loss count as sent and buffers leaving it as passed, so the difference is
    // what identity dropped.
    for (auto [side, counter] : {std::pair{"sink", &sent}, std::pair{"src", &passed}}) {
        std::unique_ptr<GstPad, gst::ObjectUnref> pad(gst_element_get_static_pad(loss.get(), side));
        gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, count, counter, nullptr);
    }
    Loop loop;
    std::unique_ptr<PathKeeper> keeper;
    loop.watch(p.get(), &keeper, "fec");
    gst_element_set_state(p.get(), GST_STATE_PLAYING);
    keeper = PathKeeper::attach(p.get(), loop.context());
    ASSERT_TRUE(keeper);
    // Stops once more than 1500 packets have been sent, or after 8 s.
    loop.run(8000, [&] { return sent.load() > 1500; });
    // Stopping the pipeline before reading freezes both probe counters.
    gst_element_set_state(p.get(), GST_STATE_NULL);

    auto f = keeper->figures();
    auto dropped = sent.load() - passed.load();
    // No element here is named as a path, so only the repair count is filled.
    EXPECT_TRUE(f.paths.empty());
    EXPECT_GT(dropped, 10u);
    // The repair count must land between half of the dropped packets and all of them.
    EXPECT_GT(f.repaired, dropped / 2);
    EXPECT_LE(f.repaired, dropped);
    EXPECT_EQ(loop.unhandled, std::vector<std::string>{});
}

// Only errors, not warnings, are taken, and only from elements named path followed by digits,
// optionally with a _col or _row suffix. Other names, even ones that start with path, are left
// alone.
TEST(PathKeeper, TakesOnlyErrorsOfItsOwnPaths) {
    auto p = launch("fakesrc name=path0 ! fakesink name=other  fakesrc name=path1_col ! fakesink name=path1 "
                    "fakesrc name=path0_foo ! fakesink name=pathx  fakesrc name=path2_row ! fakesink");
    ASSERT_TRUE(p);
    Loop loop;
    auto keeper = PathKeeper::attach(p.get(), loop.context(), 0);
    ASSERT_TRUE(keeper);
    struct Case {
        const char* source;
        bool error;
        bool taken;
    };
    const Case cases[] = {
        {"path0", true, true},      {"path1", true, true},      {"path1_col", true, true},
        {"path2_row", true, true},  {"other", true, false},     {"path0_foo", true, false},
        {"pathx", true, false},     {"path0", false, false},
    };
    // Each message is built and handed straight to handles, without going through the bus.
    for (const auto& c : cases) {
        GstElement* e = by_name(p.get(), c.source);
        GError* error = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "x");
        gst::MessagePtr m(c.error ? gst_message_new_error(GST_OBJECT(e), error, nullptr)
                                  : gst_message_new_warning(GST_OBJECT(e), error, nullptr));
        g_error_free(error);
        EXPECT_EQ(keeper->handles(m.get()), c.taken) << c.source;
    }
    // Without path elements or a repair decoder there is nothing to keep.
    auto plain = launch("fakesrc ! fakesink");
    EXPECT_EQ(PathKeeper::attach(plain.get(), loop.context()), nullptr);
    // The restarts scheduled above go away with the keeper, before their time comes.
    keeper.reset();
    // Runs the context long enough for any restart still scheduled to fire while the pipeline and
    // the loop still exist.
    loop.run(400);
}

} // namespace
