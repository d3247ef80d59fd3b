#pragma once
// Why an encrypted link does not come up, said by the receiving side. The SRT library refuses a
// caller whose passphrase differs (or that has none while this end has one, or the reverse)
// inside its handshake; srtsrc posts nothing about it on the bus, and the library tells it only
// to GStreamer's debug log. This listens there for the library's warnings and logs the refusal
// at warn on the receive target ("corvane_aoip::pipeline::rx"), at most once every 10 s while
// the caller keeps retrying.

namespace corvane::pipeline {

// Call once, after gst_init and before the first SRT element is made (the library's log level
// is fixed when the SRT plug-in loads). While GST_DEBUG is unset, GStreamer's own printing of
// debug messages is switched off so that the library's warnings do not reach standard error in
// GStreamer's format; with GST_DEBUG set, both go on.
void watch_srt_refusals();

} // namespace corvane::pipeline
