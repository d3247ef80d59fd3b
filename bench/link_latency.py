"""End-to-end latency and CPU time of a link: the service against gst-launch-1.0.

Run by bench/link-latency (which installs numpy and builds the binary). Every figure comes from one
recording of both ends on one clock: a 4-channel null sink "bus" carries two remap sinks, "near"
on its front pair and "far" on its rear pair. Chirps are played into "near"; the sender captures
near.monitor; the receiver plays into "far"; one parec of bus.monitor records both. The latency is
the lag of the cross-correlation peak between the two pairs.

For each case the service runs as two processes (mode "tx" and mode "rx", each with its own HOME
and autostart), once with the standard settings and once with "latency_mode": "low"; then
gst-launch-1.0 runs the very same two low latency descriptions, taken from the service's own
"TX pipeline: " and "RX pipeline: " log lines. CPU time is user + system time of each process
over the recording, from /proc/<pid>/stat.
"""

import json
import os
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
import wave

import numpy as np

BIN = os.environ.get("CORVANE_BIN")
ROUNDS = int(os.environ.get("ROUNDS", "3"))
RECORD_S = float(os.environ.get("RECORD_SECONDS", "12"))
SETTLE_S = float(os.environ.get("SETTLE_SECONDS", "4"))
CLK_TCK = os.sysconf("SC_CLK_TCK")

CASES = [
    # name, profile, codec, rate, channels
    ("stereo Opus / SRT", "stereo", "opus", 48000, 2),
    ("PCM / SRT", "stereo", "pcm", 48000, 2),
    ("MPX / UDP", "mpx", "opus", 192000, 1),
]


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def pactl(*args):
    return subprocess.run(["pactl", *args], check=True, capture_output=True, text=True).stdout.strip()


def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK
    except OSError:
        return float("nan")


def expected_parts(web_port, cfg):
    """The service's own expected delay for these settings (POST /api/latency): capture ring
    buffer, codec frame and look-ahead (or one RTP packet of raw audio), SRT latency, jitter
    buffer, playback ring buffer; the console shows the same figures."""
    req = urllib.request.Request(f"http://127.0.0.1:{web_port}/api/latency",
                                 data=json.dumps(cfg).encode(),
                                 headers={"Content-Type": "application/json"})
    for _ in range(50):
        try:
            with urllib.request.urlopen(req, timeout=2) as r:
                return json.load(r)
        except OSError:
            time.sleep(0.1)
    return {"total_ms": float("nan")}


def settings(mode, profile, codec, rate, audio_in, audio_out, port, web_port, latency_mode=None):
    extra = {"latency_mode": latency_mode} if latency_mode else {}
    return {**extra,
        "mode": mode,
        "profile": profile,
        "web_port": web_port,
        "audio_in": audio_in,
        "audio_out": audio_out,
        "network": {"destination_ip": "127.0.0.1", "destination_port": port, "listen_port": port},
        "mpx": {"sample_rate": 192000, "format": "S16LE", "processing_samples": 256,
                "jitter_buffer_ms": 50, "target_fill_pct": 50},
        "stereo": {"sample_rate": rate if profile == "stereo" else 48000, "codec": codec,
                   "bitrate_kbps": 256, "jitter_buffer_ms": 200},
        "mono": {"sample_rate": 22050, "codec": "opus", "bitrate_kbps": 32, "jitter_buffer_ms": 200},
        "autostart": True,
        "admin_password": "",
    }


class Bus:
    """The 4-channel bus with its two remap sinks, at one rate."""

    def __init__(self, tag, rate, channels):
        self.rate, self.channels = rate, channels
        self.bus = f"corvane_bench_{os.getpid()}_{tag}_bus"
        self.near = f"corvane_bench_{os.getpid()}_{tag}_near"
        self.far = f"corvane_bench_{os.getpid()}_{tag}_far"
        self.modules = []
        cmap = "front-left,front-right,rear-left,rear-right"
        self.modules.append(pactl("load-module", "module-null-sink", f"sink_name={self.bus}",
                                  f"rate={rate}", "channels=4", f"channel_map={cmap}",
                                  "format=s16le"))
        if channels == 2:
            front, rear, own = "front-left,front-right", "rear-left,rear-right", "front-left,front-right"
        else:
            front, rear, own = "front-left", "rear-left", "mono"
        for name, master_map in ((self.near, front), (self.far, rear)):
            self.modules.append(pactl("load-module", "module-remap-sink", f"sink_name={name}",
                                      f"master={self.bus}", f"channels={channels}",
                                      f"master_channel_map={master_map}", f"channel_map={own}",
                                      f"rate={rate}", "remix=no"))

    def close(self):
        for m in reversed(self.modules):
            subprocess.run(["pactl", "unload-module", m], capture_output=True)


def chirp_file(path, rate, channels, seconds):
    """Chirps of 60 ms (300 Hz to 3 kHz, half scale) at irregular times, so that the
    cross-correlation has a single peak within any lag the link can show."""
    n = int(seconds * rate)
    x = np.zeros(n)
    t = np.arange(int(0.06 * rate)) / rate
    f0, f1, d = 300.0, 3000.0, 0.06
    chirp = 0.5 * np.sin(2 * np.pi * (f0 * t + (f1 - f0) * t * t / (2 * d))) * np.hanning(len(t))
    rng = np.random.default_rng(7)
    at = 0.3
    while at + 0.1 < seconds:
        i = int(at * rate)
        x[i:i + len(chirp)] += chirp
        at += rng.uniform(0.35, 0.9)
    pcm = (np.clip(x, -1, 1) * 32767).astype("<i2")
    pcm = np.repeat(pcm[:, None], channels, axis=1)
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())


def latency_ms(raw, rate, channels):
    """Lag of the far pair behind the near pair, from one 4-channel recording."""
    x = np.frombuffer(raw, dtype="<i2").astype(np.float64)
    x = x[: len(x) // 4 * 4].reshape(-1, 4)
    near, far = x[:, 0], x[:, 2]
    if np.sqrt(np.mean(far ** 2)) < 30:  # about -60 dBFS: nothing arrived
        return float("nan")
    n = 1
    while n < 2 * len(near):
        n *= 2
    corr = np.fft.irfft(np.fft.rfft(far, n) * np.conj(np.fft.rfft(near, n)), n)
    max_lag = int(3.0 * rate)
    lag = int(np.argmax(corr[:max_lag]))
    peak = corr[lag]
    if peak <= 0:
        return float("nan")
    return lag * 1000.0 / rate


class Proc:
    def __init__(self, args, env=None, log_path=None):
        self.log_path = log_path
        out = open(log_path, "wb") if log_path else subprocess.DEVNULL
        self.p = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.STDOUT)

    def stop(self, sig=signal.SIGINT):
        if self.p.poll() is None:
            self.p.send_signal(sig)
            try:
                self.p.wait(5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


def wait_for_line(path, prefix, timeout=15.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    i = line.find(prefix)
                    if i >= 0:
                        return line[i + len(prefix):].rstrip("\n")
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError(f"no '{prefix}' in {path}")


def measure(bus, work, start_pair, label):
    """Starts receiver and sender, lets them settle, plays chirps while recording the bus,
    and returns (latency ms, tx CPU %, rx CPU %)."""
    rx, tx = start_pair()
    try:
        time.sleep(SETTLE_S)
        wav = os.path.join(work, f"chirps_{bus.rate}.wav")
        if not os.path.exists(wav):
            chirp_file(wav, bus.rate, bus.channels, RECORD_S + 2)
        raw_path = os.path.join(work, "bus.raw")
        rec = Proc(["parec", "--raw", "--format=s16le", f"--rate={bus.rate}", "--channels=4",
                    "--channel-map=front-left,front-right,rear-left,rear-right",
                    f"--device={bus.bus}.monitor", raw_path])
        time.sleep(0.3)
        cpu0 = (cpu_seconds(tx.p.pid), cpu_seconds(rx.p.pid), time.monotonic())
        play = Proc(["paplay", f"--device={bus.near}", wav])
        time.sleep(RECORD_S)
        cpu1 = (cpu_seconds(tx.p.pid), cpu_seconds(rx.p.pid), time.monotonic())
        rec.stop(signal.SIGTERM)
        play.stop(signal.SIGTERM)
        with open(raw_path, "rb") as f:
            lat = latency_ms(f.read(), bus.rate, bus.channels)
        wall = cpu1[2] - cpu0[2]
        return lat, 100 * (cpu1[0] - cpu0[0]) / wall, 100 * (cpu1[1] - cpu0[1]) / wall
    finally:
        tx.stop()
        rx.stop()
        time.sleep(0.5)


def run_case(case, work):
    name, profile, codec, rate, channels = case
    bus = Bus(profile + codec, rate, channels)
    results = {"standard": [], "low": [], "gst-launch": []}
    descriptions = {}
    parts = {}
    try:
        for r in range(ROUNDS):
            port = free_port(socket.SOCK_DGRAM)

            def service_pair(latency_mode=None):
                procs = []
                for mode in ("rx", "tx"):
                    home = os.path.join(work, f"home_{mode}")
                    os.makedirs(os.path.join(home, ".config", "corvane-aoip"), exist_ok=True)
                    web_port = free_port(socket.SOCK_STREAM)
                    cfg = settings(mode, profile, codec, rate, bus.near + ".monitor", bus.far, port,
                                   web_port, latency_mode)
                    with open(os.path.join(home, ".config", "corvane-aoip", "aoip.json"), "w") as f:
                        json.dump(cfg, f, indent=2)
                    env = dict(os.environ, HOME=home)
                    log_path = os.path.join(work, f"service_{mode}.log")
                    procs.append(Proc([BIN], env=env, log_path=log_path))
                    prefix = "RX pipeline: " if mode == "rx" else "TX pipeline: "
                    text = wait_for_line(log_path, prefix)
                    if latency_mode == "low":  # the baseline runs these
                        descriptions[mode] = text
                    if mode == "rx":
                        parts[latency_mode or "standard"] = expected_parts(web_port, cfg)
                return procs[0], procs[1]

            def launch_pair():
                procs = []
                for mode in ("rx", "tx"):
                    text = descriptions[mode]
                    # Same port as the service used: the descriptions carry it.
                    procs.append(Proc(["gst-launch-1.0", "-q", *shlex.split(text)],
                                      log_path=os.path.join(work, f"launch_{mode}.log")))
                return procs[0], procs[1]

            # Alternate which side goes first, so that a drifting machine load favours neither.
            # The baseline needs the service's descriptions, so the service goes first in round 1.
            order = [("standard", service_pair), ("low", lambda: service_pair("low")),
                     ("gst-launch", launch_pair)]
            if r % 2 == 1:  # the baseline runs the low descriptions, so it stays after them
                order = [order[1], order[2], order[0]]
            for label, pair in order:
                lat, txc, rxc = measure(bus, work, pair, label)
                results[label].append((lat, txc, rxc))
                log(f"  {name}, round {r + 1}: {label:<10} {lat:7.1f} ms  tx {txc:5.1f} %  rx {rxc:5.1f} %")
    finally:
        bus.close()
    return results, descriptions, parts


def median(values):
    v = [x for x in values if x == x]
    return float(np.median(v)) if v else float("nan")


def main():
    if not BIN or not os.access(BIN, os.X_OK):
        sys.exit("link_latency.py: set CORVANE_BIN to the built corvane-aoip")
    work = tempfile.mkdtemp(prefix="corvane-bench-")
    rows = []
    only = os.environ.get("CASES", "").lower()
    for case in CASES:
        if only and only not in case[0].lower():
            continue
        log(f"{case[0]} ...")
        results, descriptions, parts = run_case(case, work)
        med = {k: [median([m[i] for m in v]) for i in range(3)] for k, v in results.items()}
        rows.append((case, med, parts))
    print()
    print(f"End-to-end latency and CPU of one process each side, medians over {ROUNDS} rounds, "
          f"{RECORD_S:.0f} s per measurement "
          f"(service: two processes, mode tx and mode rx)")
    print("gst-launch runs the service's own low latency descriptions; 'parts' is the sum of the "
          "buffers (capture, codec frame and look-ahead, SRT, jitter buffer, playback)")
    print(f"{'case':<19} {'':<16} {'latency ms':>10} {'parts ms':>9} {'tx CPU %':>9} {'rx CPU %':>9}")
    for (name, profile, codec, _, _), med, parts in rows:
        for label, mode in (("service standard", "standard"), ("service low", "low"),
                            ("gst-launch low", "low")):
            key = {"service standard": "standard", "service low": "low"}.get(label, "gst-launch")
            m = med[key]
            print(f"{name if label == 'service standard' else '':<19} {label:<16} {m[0]:10.1f} "
                  f"{parts[mode]['total_ms']:9.1f} {m[1]:9.1f} {m[2]:9.1f}")
        ratio = [a / b if b else float("nan") for a, b in zip(med["low"], med["gst-launch"])]
        print(f"{'':<19} {'low / gst-launch':<16} {ratio[0]:10.3f} {'':>9} {ratio[1]:9.3f} "
              f"{ratio[2]:9.3f}")
        low = parts["low"]
        print(f"{'':<19} {'low parts ms':<16} capture {low['capture_ms']:g} + codec {low['codec_ms']:g}"
              f" + SRT {low['network_ms']:g} + jitter {low['jitter_ms']:g}"
              f" + playback {low['playback_ms']:g}")
    subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
