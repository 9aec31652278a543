#!/usr/bin/env python3
"""scripts/scale's helper: stamps the node's lines, waits on its state, sums up a run.

  scale.py stamp                          stdin → stdout, each line prefixed "EPOCH\\t"
  scale.py wait-reports LOG T0 N TIMEOUT  until N reports after T0 (exit 1 on timeout)
  scale.py wait-rejoin NODELOG FRESHLOG WATCHLOG THEAL HOSTS TIMEOUT
                                          until a fresh reader on host 1 has messages from
                                          every cut host and the node a report (exit 1 on
                                          timeout), then up to 20 s for the watch to have them
  scale.py summarise --work DIR …         the run's figures: a table, and a JSON line
  scale.py plot PNG RUNS.jsonl            time to match and discovery traffic against N
  scale.py table RUNS.jsonl               the runs as one Markdown table

The node's reports, sends and telemetry lines are its output; when it matched a service and
lost or met a peer comes from the bus client's log lines, read by their fixed "Varnel: …"
prefixes, the one place the node tells it (figures only). Every wait is on state: the node's
reports, and the messages the watch (bus-monitor --json on host 1) shows by sender.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import time

REPORT = "总结构体数据汇总"
SEND = re.compile(r"^第 \d+ 次发送测试数据")
TELEMETRY = re.compile(r"^\[遥测数据\] 来自 (\S+) 到 test_Service ")
MATCHED = "Varnel: subscription on 'Command' matched a publisher of '"
PEER = re.compile(r"^Varnel: peer '([^']*)' (joined|left|lost: its lease expired)$")
SENT = re.compile(r"sent (\d+) commands.* and (\d+) telemetry messages")
RECEIVED = re.compile(r"; received (\d+) commands and (\d+) telemetry messages for ")
# The bus client's count of the lines of one kind it held back in a second (a flood).
HELD = re.compile(r"^Varnel: (\d+) more (.+) in the last second$")
TOTAL = re.compile(r"^total\s+(\S+)\s+(\S+)\s+(\d+) messages")


def stamp():
    out = sys.stdout
    for raw in sys.stdin.buffer:
        out.write("%.6f\t%s" % (time.time(), raw.decode("utf-8", "replace")))
        out.flush()


def read_log(path):
    lines = []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for l in f:
                t, _, text = l.rstrip("\n").partition("\t")
                try:
                    lines.append((float(t), text))
                except ValueError:
                    pass
    except FileNotFoundError:
        pass
    return lines


def host_of(name):
    m = re.search(r"_(\d+)$", name)
    return int(m.group(1)) if m else None


def cut_side(name):
    h = host_of(name)
    return h is not None and h % 2 == 0 and h != 0


def wait_reports(log, t0, n, timeout):
    deadline = time.time() + timeout
    node, seen = Tail(log), 0
    while time.time() < deadline:
        seen += sum(1 for t, l in node.new_lines() if t >= t0 and REPORT in l)
        if seen >= n:
            return 0
        time.sleep(0.2)
    return 1


def cut_senders(hosts):
    """What each cut (even-numbered) host sends telemetry as: tlm_h (services), other_h."""
    return {("tlm_%d" if h <= 11 else "other_%d") % h for h in range(2, hosts + 1, 2)}


def heard_after(ledger_lines, t0):
    """Telemetry senders in the ledger's JSON lines stamped at or after t0, with the first time."""
    first = {}
    for t, l in ledger_lines:
        if t < t0 or '"Telemetry"' not in l:
            continue
        try:
            m = json.loads(l)
        except ValueError:
            continue
        if m.get("topic") == "Telemetry":
            first.setdefault(m.get("source"), t)
    return first


class Tail:
    """A stamped log read as it grows: each call returns only the lines added since the last
    (the watch's log grows by hundreds of lines a second on a big bus)."""

    def __init__(self, path):
        self.path, self.offset, self.rest = path, 0, b""

    def new_lines(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return []
        self.offset += len(data)
        data = self.rest + data
        *whole, self.rest = data.split(b"\n")
        lines = []
        for raw in whole:
            t, _, text = raw.decode("utf-8", "replace").partition("\t")
            try:
                lines.append((float(t), text))
            except ValueError:
                pass
        return lines


def wait_rejoin(node_log, fresh_log, watch_log, t_heal, hosts, timeout):
    """Until a report after the heal and every cut host heard by the fresh reader; then up to
    20 s more for the watch, which lived through the cut, to hear them all too."""
    deadline = time.time() + timeout
    wanted = cut_senders(hosts)
    node, fresh, watch = Tail(node_log), Tail(fresh_log), Tail(watch_log)
    heard, reported = set(), False
    while time.time() < deadline:
        heard |= heard_after(fresh.new_lines(), t_heal).keys()
        reported = reported or any(t >= t_heal and REPORT in l for t, l in node.new_lines())
        if wanted <= heard and reported:
            break
        time.sleep(0.5)
    else:
        return 1
    deadline = min(deadline, time.time() + 20)
    heard = set()
    while time.time() < deadline:
        heard |= heard_after(watch.new_lines(), t_heal).keys()
        if wanted <= heard:
            break
        time.sleep(0.5)
    return 0


def services_sent(work, rnd):
    commands = telemetry = 0
    done = 0
    for k in range(1, 11):
        try:
            text = open(os.path.join(work, "services.%s.%d.log" % (rnd, k)), errors="replace").read()
        except FileNotFoundError:
            continue
        m = SENT.search(text)
        if m:
            commands += int(m.group(1))
            telemetry += int(m.group(2))
            done += 1
    return commands, telemetry, done


def ledger_totals(path):
    commands = telemetry = 0
    try:
        for l in open(path, errors="replace"):
            m = TOTAL.match(l)
            if not m:
                continue
            topic, source, n = m.group(1), m.group(2), int(m.group(3))
            if topic == "Command" and re.fullmatch(r"test\d+_Service", source):
                commands += n
            elif topic == "Telemetry" and source.startswith("tlm_"):
                telemetry += n
    except FileNotFoundError:
        pass
    return commands, telemetry


def read_samples(path):
    rows = []
    try:
        for l in open(path):
            f = l.split()
            if len(f) < 15:
                continue
            t, hz, ut, st, rss = float(f[0]), int(f[1]), int(f[2]), int(f[3]), int(f[4])
            c = [int(x) for x in f[5:15]]
            rows.append({"t": t, "cpu": (ut + st) / hz, "rss": rss, "disc_in": (c[0], c[1]),
                         "data_in": (c[2], c[3]), "disc_out": (c[4], c[5]), "lost": c[6], "cut": c[8],
                         "all": int(f[15]) / hz if len(f) > 15 else None})
    except FileNotFoundError:
        pass
    return rows


def held(lines, t0, t1, what):
    """Lines of the kind `what` the bus client held back between t0 and t1 (its count lines
    come a second after their window)."""
    n = 0
    for t, l in lines:
        m = HELD.match(l)
        if m and m.group(2) == what and t0 <= t <= t1 + 1.5:
            n += int(m.group(1))
    return n


def udp_counters(path):
    """The Udp counters of /proc/net/snmp as a dict."""
    try:
        rows = [l.split() for l in open(path) if l.startswith("Udp:")]
    except FileNotFoundError:
        return {}
    if len(rows) < 2:
        return {}
    return {k: int(v) for k, v in zip(rows[0][1:], rows[1][1:])}


def others_received(work):
    """Messages to other_Service that the other hosts read (their closing lines)."""
    n = 0
    for name in os.listdir(work):
        if name.startswith("other.") and name.endswith(".log"):
            m = RECEIVED.search(open(os.path.join(work, name), errors="replace").read())
            if m:
                n += int(m.group(1)) + int(m.group(2))
    return n


def at(rows, t):
    """The last sample at or before t (or the first)."""
    best = rows[0]
    for r in rows:
        if r["t"] <= t:
            best = r
    return best


def rate(rows, a, b, key, idx):
    ra, rb = at(rows, a), at(rows, b)
    dt = rb["t"] - ra["t"]
    return (rb[key][idx] - ra[key][idx]) / dt if dt > 0 else None


def summarise(a):
    node = read_log(os.path.join(a.work, "node.log"))
    t0, t_end = a.t_start, a.t_count_end
    figures = {"hosts": a.hosts, "discovery": a.discovery, "delay_ms": a.delay, "jitter_ms": a.jitter,
               "loss_pct": a.loss, "seconds": a.seconds, "rate": a.rate, "load": a.load,
               "other_rate": a.other_rate, "other_form": "1 participant", "cores": a.cores,
               "rtt_idle_ms": float(a.rtt_idle) if a.rtt_idle else None,
               "rtt_load_ms": float(a.rtt_load) if a.rtt_load else None}
    if a.peers_rss:
        n, kb = (int(x) for x in a.peers_rss.split())
        figures["peer_processes"] = n
        figures["peer_rss_mb_each"] = round(kb / n / 1024, 1) if n else None
    wanted = {"services_%d" % h for h in range(2, 12)}
    seen = set()
    t_matched = None
    for t, l in node:
        if t > t_end:
            break
        if l.startswith(MATCHED) and l.endswith("'"):
            seen.add(l[len(MATCHED):-1])
            if wanted <= seen and t_matched is None:
                t_matched = t
    reports = [t for t, l in node if t <= t_end + 2 and REPORT in l]
    figures["matched_all_s"] = round(t_matched - t0, 3) if t_matched else None
    figures["first_report_s"] = round(reports[0] - t0, 3) if reports else None
    # Matches the bus client held back in a flood (more than fifty a second): a service's line
    # may be among them, and then only the first report (all ten in) tells when it was.
    figures["matched_held"] = held(node, t0, t_end, "publishers matched by the subscription on 'Command'")
    if t_matched is None and reports:
        figures["matched_by_report"] = True
        t_matched = reports[0]
    # The node's send loop: it sends every 10 ms, whatever the bus does.
    sends = [t for t, l in node if t0 <= t <= t_end and SEND.match(l)]
    steady = [t for t in sends if t >= (t_matched or t0)]
    if len(steady) >= 2:
        figures["node_sends_per_s"] = round((len(steady) - 1) / (steady[-1] - steady[0]), 1)
    if len(sends) >= 2:
        figures["node_send_gap_max_s"] = round(max(b - a for a, b in zip(sends, sends[1:])), 3)
    figures["reports"] = len(reports)
    if len(reports) >= 2 and reports[-1] > reports[0]:
        figures["reports_per_s"] = round((len(reports) - 1) / (reports[-1] - reports[0]), 2)
    else:
        figures["reports_per_s"] = 0.0
    tlm_node = sum(1 for t, l in node if t <= t_end + 2 and TELEMETRY.match(l) and
                   TELEMETRY.match(l).group(1).startswith("tlm_"))
    sent_c, sent_t, done = services_sent(a.work, "count")
    got_c, got_t = ledger_totals(os.path.join(a.work, "ledger.count.log"))
    figures.update({"services_done": done, "commands_sent": sent_c, "commands_lost": sent_c - got_c,
                    "telemetry_sent": sent_t, "telemetry_lost_ledger": sent_t - got_t,
                    "telemetry_lost_node": sent_t - tlm_node})

    rows = read_samples(os.path.join(a.work, "samples"))
    if rows:
        steady_a = t_matched or t0
        ra, rb = at(rows, steady_a), at(rows, t_end)
        dt = rb["t"] - ra["t"]
        figures["node_cpu_pct"] = round(100 * (rb["cpu"] - ra["cpu"]) / dt, 1) if dt > 0 else None
        figures["node_rss_mb"] = round(max(r["rss"] for r in rows if r["t"] <= t_end) / 1024, 1)
        figures["disc_join_pkt_s"] = round(rate(rows, t0, steady_a, "disc_in", 0) or 0)
        figures["disc_pkt_s"] = round(rate(rows, steady_a, t_end, "disc_in", 0) or 0)
        figures["disc_kB_s"] = round((rate(rows, steady_a, t_end, "disc_in", 1) or 0) / 1000, 1)
        figures["disc_delivered_pkt_s"] = round(rate(rows, steady_a, t_end, "disc_out", 0) or 0)
        figures["data_pkt_s"] = round(rate(rows, steady_a, t_end, "data_in", 0) or 0)
        figures["frames_lost"] = rows[-1]["lost"]
        if dt > 0 and rb["all"] is not None and ra["all"] is not None:
            figures["run_cpu_cores"] = round((rb["all"] - ra["all"]) / dt, 2)
    udp = udp_counters(os.path.join(a.work, "snmp.1"))
    if udp:
        figures["node_host_udp_in"] = udp.get("InDatagrams")
        figures["node_host_udp_dropped"] = udp.get("RcvbufErrors")
    figures["others_received"] = others_received(a.work)

    if a.cut > 0 and a.t_cut and a.t_heal:
        t_cut, t_heal = float(a.t_cut), float(a.t_heal)
        lost_at, joined_at = {}, {}
        for t, l in node:
            m = PEER.match(l)
            if not m or not cut_side(m.group(1)):
                continue
            if t_cut <= t < t_heal and m.group(2) != "joined":
                lost_at.setdefault(m.group(1), t)
            elif t >= t_heal and m.group(2) == "joined":
                joined_at.setdefault(m.group(1), t)
        cut_names = {"services_%d" % h for h in range(2, 12, 2)}
        cut_names |= {"other_%d" % h for h in range(12, a.hosts + 1, 2)}
        report_after = next((t for t, l in node if t >= t_heal and REPORT in l), None)
        noticed = [lost_at[n] - t_cut for n in cut_names if n in lost_at]
        met = [joined_at[n] - t_heal for n in cut_names if n in joined_at]
        # What host 1 hears again from each cut host (the watch), whatever the log held back.
        heard = heard_after(read_log(os.path.join(a.work, "watch.log")), t_heal)
        back = [heard[s] - t_heal for s in cut_senders(a.hosts) if s in heard]
        fresh = heard_after(read_log(os.path.join(a.work, "fresh.log")), t_heal)
        reach = [fresh[s] - t_heal for s in cut_senders(a.hosts) if s in fresh]
        figures["cut_silent"] = sorted(s for s in cut_senders(a.hosts) if s in fresh and s not in heard)
        t_last = float(a.t_end)
        figures.update({
            "cut_s": a.cut, "cut_peers": len(cut_names), "cut_noticed": len(noticed),
            "cut_noticed_held": held(node, t_cut, t_heal, "peers lost through their lease") +
                                held(node, t_cut, t_heal, "peers left"),
            "notice_first_s": round(min(noticed), 2) if noticed else None,
            "notice_last_s": round(max(noticed), 2) if noticed else None,
            "cut_met_again": len(met),
            "cut_met_held": held(node, t_heal, t_last, "peers joined"),
            "meet_last_s": round(max(met), 2) if met else None,
            "cut_heard_again": len(back),
            "heard_last_s": round(max(back), 2) if back else None,
            "cut_reachable": len(reach),
            "reachable_last_s": round(max(reach), 2) if reach else None,
            "report_after_heal_s": round(report_after - t_heal, 2) if report_after else None,
        })
    print_table(figures)
    if a.json:
        with open(a.json, "a") as f:
            f.write(json.dumps(figures, ensure_ascii=False) + "\n")
    return 0


def fmt(v, unit=""):
    return "-" if v is None else "%s%s" % (v, unit)


def untold(n):
    return " (and %d more the log held back)" % n if n else ""


def print_table(f):
    links = "no delay, no loss"
    if f["delay_ms"] or f["loss_pct"]:
        links = "%d ms ± %d ms each way, %d %% loss" % (f["delay_ms"], f["jitter_ms"], f["loss_pct"])
    print("scale: %d hosts, %s discovery, %s; services %d/s for %d s, other hosts %g/s; %d cores, load %s" %
          (f["hosts"], f["discovery"], links, f["rate"], f["seconds"], f["other_rate"], f["cores"], f["load"]))
    matched = fmt(f["matched_all_s"], " s")
    if f.get("matched_by_report"):
        matched = "by the first report (%d match lines held back)" % f["matched_held"]
    rows = [
        ("matched all ten services", matched),
        ("first report", fmt(f["first_report_s"], " s")),
        ("reports per second", "%s (expected %d)" % (f["reports_per_s"], f["rate"])),
        ("node's sends per second", "%s (at most 100: 10 ms pause after each), longest gap %s" %
         (fmt(f.get("node_sends_per_s")), fmt(f.get("node_send_gap_max_s"), " s"))),
        ("commands lost", "%d of %d (%d of 10 services finished)" %
         (f["commands_lost"], f["commands_sent"], f["services_done"])),
        ("telemetry lost", "%d at the node, %d at the ledger, of %d" %
         (f["telemetry_lost_node"], f["telemetry_lost_ledger"], f["telemetry_sent"])),
        ("node CPU / RSS", "%s / %s" % (fmt(f.get("node_cpu_pct"), " %"), fmt(f.get("node_rss_mb"), " MB"))),
        ("the whole run's CPU", fmt(f.get("run_cpu_cores"), " cores")),
        ("node's host: UDP in, dropped", "%s, %s (socket buffers full)" %
         (fmt(f.get("node_host_udp_in")), fmt(f.get("node_host_udp_dropped")))),
        ("discovery sent (join)", fmt(f.get("disc_join_pkt_s"), " pkt/s")),
        ("discovery sent (steady)", "%s, %s; %s delivered" % (fmt(f.get("disc_pkt_s"), " pkt/s"),
                                                             fmt(f.get("disc_kB_s"), " kB/s"),
                                                             fmt(f.get("disc_delivered_pkt_s"), " pkt/s"))),
        ("data sent (steady)", fmt(f.get("data_pkt_s"), " pkt/s")),
        ("other processes", "%s, RSS %s each" % (fmt(f.get("peer_processes")), fmt(f.get("peer_rss_mb_each"), " MB"))),
        ("round trip host 1 → 2", "%s idle, %s under load" % (fmt(f["rtt_idle_ms"], " ms"),
                                                             fmt(f["rtt_load_ms"], " ms"))),
    ]
    if "cut_s" in f:
        rows += [
            ("cut %d s: peers lost" % f["cut_s"], "%d of %d, after %s … %s%s" %
             (f["cut_noticed"], f["cut_peers"], fmt(f["notice_first_s"], " s"), fmt(f["notice_last_s"], " s"),
              untold(f.get("cut_noticed_held")))),
            ("healed: met again", "%d of %d, all after %s%s; first report after %s" %
             (f["cut_met_again"], f["cut_peers"], fmt(f["meet_last_s"], " s"), untold(f.get("cut_met_held")),
              fmt(f["report_after_heal_s"], " s"))),
            ("healed: heard again", "%d of %d hosts' messages at host 1's watch (there since the start), "
             "all after %s; silent: %s" % (f["cut_heard_again"], f["cut_peers"], fmt(f["heard_last_s"], " s"),
                                          ", ".join(f.get("cut_silent", [])) or "none")),
            ("healed: reachable", "%d of %d hosts heard by a reader started at the heal, all after %s" %
             (f["cut_reachable"], f["cut_peers"], fmt(f["reachable_last_s"], " s"))),
        ]
    w = max(len(r[0]) for r in rows)
    for k, v in rows:
        print("  %-*s  %s" % (w, k, v))


def plot(png, runs_path):
    runs = [json.loads(l) for l in open(runs_path) if l.strip()]
    runs = [r for r in runs if not r["delay_ms"] and not r["loss_pct"]]
    data = os.path.splitext(png)[0] + ".dat"
    with open(data, "w") as f:
        for mode in ("simple", "server"):
            f.write("# %s: hosts matched_all_s disc_pkt_s\n" % mode)
            for r in sorted((r for r in runs if r["discovery"] == mode), key=lambda r: r["hosts"]):
                # "?": the node never matched all ten (gnuplot leaves the point out); where the
                # log held a service's match back, the first report is when all ten were in.
                matched = r.get("matched_all_s")
                if matched is None and r.get("matched_by_report"):
                    matched = r.get("first_report_s")
                matched = "?" if matched is None else matched
                f.write("%d %s %s\n" % (r["hosts"], matched, r.get("disc_pkt_s", 0)))
            f.write("\n\n")
    script = """
set terminal png size 1000,450
set output '%s'
set datafile missing '?'
set multiplot layout 1,2
set grid
set key top left
set xlabel 'hosts (N)'
set ylabel 'seconds'
set title 'time until the node matched all ten services'
plot '%s' index 0 using 1:2 with linespoints title 'simple', '' index 1 using 1:2 with linespoints title 'server'
set ylabel 'packets/s'
set title 'discovery traffic sent into the bridge (steady)'
set logscale y
plot '%s' index 0 using 1:3 with linespoints title 'simple', '' index 1 using 1:3 with linespoints title 'server'
unset multiplot
""" % (png, data, data)
    subprocess.run(["gnuplot"], input=script.encode(), check=True)
    os.remove(data)
    print("scale: plot of %d runs in %s" % (len(runs), png))
    return 0


def cut_cell(r, count, held_key, first, last):
    if "cut_s" not in r:
        return "-"
    cell = "%s/%s" % (r.get(count), r.get("cut_peers"))
    if r.get(held_key):
        cell += " (+%d held)" % r[held_key]
    if last is not None:
        cell += ": " + ("%s–%s s" % (first, last) if first is not None else "%s s" % last)
    return cell


def markdown(runs_path):
    def links(r):
        return "%d±%d ms, %d %%" % (r["delay_ms"], r["jitter_ms"], r["loss_pct"]) if r["delay_ms"] or r["loss_pct"] else "-"

    def matched(r):
        if r.get("matched_by_report"):
            return "≤ %s s" % r["first_report_s"]
        return fmt(r["matched_all_s"], " s")

    def heal_cell(r):
        if "cut_s" not in r:
            return "-"
        if "cut_reachable" not in r:  # runs before the watch: the report only
            return "%s s" % r.get("report_after_heal_s")
        return "%s/%s (%s s), %s/%s (%s s); %s" % (
            r["cut_heard_again"], r["cut_peers"], r.get("heard_last_s"), r["cut_reachable"], r["cut_peers"],
            r.get("reachable_last_s"), fmt(r.get("report_after_heal_s"), " s"))

    def sends(r):
        if "node_sends_per_s" not in r:
            return "-"
        return "%s (%s s)" % (r["node_sends_per_s"], r.get("node_send_gap_max_s"))

    cols = [("N", lambda r: r["hosts"]), ("discovery", lambda r: r["discovery"]), ("links", links),
            ("other hosts", lambda r: "%g/s, %s" % (r.get("other_rate", 1), r.get("other_form", "2 participants"))),
            ("matched all ten", matched),
            ("first report", lambda r: fmt(r["first_report_s"], " s")),
            ("reports/s (of %s)", lambda r: r["reports_per_s"]),
            ("node sends/s (longest pause)", sends),
            ("lost: commands, telemetry", lambda r: "%d, %d" % (r["commands_lost"], r["telemetry_lost_node"])
             if r["commands_sent"] else "none sent"),
            ("node CPU", lambda r: fmt(r.get("node_cpu_pct"), " %")),
            ("node RSS", lambda r: fmt(r.get("node_rss_mb"), " MB")),
            ("run CPU", lambda r: fmt(r.get("run_cpu_cores"), " cores")),
            ("discovery pkt/s (kB/s)", lambda r: "%s (%s)" % (r.get("disc_pkt_s"), r.get("disc_kB_s"))),
            ("data pkt/s", lambda r: fmt(r.get("data_pkt_s"))),
            ("node host: UDP dropped", lambda r: fmt(r.get("node_host_udp_dropped"))),
            ("cut: lost", lambda r: cut_cell(r, "cut_noticed", "cut_noticed_held", r.get("notice_first_s"),
                                             r.get("notice_last_s"))),
            ("healed: met again", lambda r: cut_cell(r, "cut_met_again", "cut_met_held", None, r.get("meet_last_s"))),
            ("healed: heard by the watch, by a fresh reader; report", heal_cell),
            ("cores, load", lambda r: "%s, %s" % (r.get("cores", 15), r["load"].split()[0]))]
    runs = [json.loads(l) for l in open(runs_path) if l.strip()]
    rate = runs[0]["rate"] if runs else 10
    heads = [h % rate if "%s" in h else h for h, _ in cols]
    print("| " + " | ".join(heads) + " |")
    print("|" + "---|" * len(cols))
    for r in runs:
        print("| " + " | ".join(str(f(r)) for _, f in cols) + " |")
    return 0


def main():
    cmd = sys.argv[1] if len(sys.argv) > 1 else ""
    if cmd == "stamp":
        stamp()
        return 0
    if cmd == "wait-reports":
        return wait_reports(sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]))
    if cmd == "wait-rejoin":
        return wait_rejoin(sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5]), int(sys.argv[6]),
                           float(sys.argv[7]))
    if cmd == "table":
        return markdown(sys.argv[2])
    if cmd == "plot":
        return plot(sys.argv[2], sys.argv[3])
    if cmd == "summarise":
        p = argparse.ArgumentParser(prog="scale.py summarise")
        for name in ("work", "discovery", "load", "peers-rss", "rtt-idle", "rtt-load", "t-cut", "t-heal", "json"):
            p.add_argument("--" + name, default="")
        for name in ("hosts", "delay", "jitter", "loss", "seconds", "rate", "cut", "cores"):
            p.add_argument("--" + name, type=int, default=0)
        p.add_argument("--other-rate", type=float, default=1.0)
        for name in ("t-start", "t-count-end", "t-end"):
            p.add_argument("--" + name, type=float)
        return summarise(p.parse_args(sys.argv[2:]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
