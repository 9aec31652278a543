#!/usr/bin/env python3
"""scripts/scale's helper: stamps the node's lines, waits on its state, sums up a run.

  scale.py stamp                          stdin → stdout, each line prefixed "EPOCH\\t"
  scale.py wait-reports LOG T0 N TIMEOUT  until N reports after T0 (exit 1 on timeout)
  scale.py wait-rejoin LOG TCUT THEAL HOSTS TIMEOUT
                                          until every cut peer the node lost has joined again
                                          and a report follows (exit 1 on timeout)
  scale.py summarise --work DIR …         the run's figures: a table, and a JSON line
  scale.py plot PNG RUNS.jsonl            time to match and discovery traffic against N
  scale.py table RUNS.jsonl               the runs as one Markdown table

The node's reports and telemetry lines are its output; when it matched a service and lost or
met a peer comes from the bus client's log lines, read by their fixed "Varnel: …" prefixes.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import time

REPORT = "总结构体数据汇总"
TELEMETRY = re.compile(r"^\[遥测数据\] 来自 (\S+) 到 test_Service ")
MATCHED = "Varnel: subscription on 'Command' matched a publisher of '"
PEER = re.compile(r"^Varnel: peer '([^']*)' (joined|left|lost: its lease expired)$")
SENT = re.compile(r"sent (\d+) commands.* and (\d+) telemetry messages")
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
    while time.time() < deadline:
        if sum(1 for t, l in read_log(log) if t >= t0 and REPORT in l) >= n:
            return 0
        time.sleep(0.2)
    return 1


def rejoin_state(lines, t_cut, t_heal):
    lost, joined = set(), set()
    report_after = None
    for t, l in lines:
        m = PEER.match(l)
        if m and cut_side(m.group(1)):
            if t_cut <= t and m.group(2) != "joined":
                lost.add(m.group(1))
            elif t >= t_heal and m.group(2) == "joined":
                joined.add(m.group(1))
        if report_after is None and t >= t_heal and REPORT in l:
            report_after = t
    return lost, joined, report_after


def wait_rejoin(log, t_cut, t_heal, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        lost, joined, report = rejoin_state(read_log(log), t_cut, t_heal)
        if lost and lost <= joined and report is not None:
            return 0
        time.sleep(0.2)
    return 1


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
                         "data_in": (c[2], c[3]), "disc_out": (c[4], c[5]), "lost": c[6], "cut": c[8]})
    except FileNotFoundError:
        pass
    return rows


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
        for h in range(12, a.hosts + 1):
            if h % 2 == 0:
                cut_names |= {"other_%d" % h, "listener_%d" % h}
        report_after = next((t for t, l in node if t >= t_heal and REPORT in l), None)
        noticed = [lost_at[n] - t_cut for n in cut_names if n in lost_at]
        met = [joined_at[n] - t_heal for n in cut_names if n in joined_at]
        figures.update({
            "cut_s": a.cut, "cut_peers": len(cut_names), "cut_noticed": len(noticed),
            "notice_first_s": round(min(noticed), 2) if noticed else None,
            "notice_last_s": round(max(noticed), 2) if noticed else None,
            "cut_met_again": len(met),
            "meet_last_s": round(max(met), 2) if met else None,
            "report_after_heal_s": round(report_after - t_heal, 2) if report_after else None,
        })
    print_table(figures)
    if a.json:
        with open(a.json, "a") as f:
            f.write(json.dumps(figures, ensure_ascii=False) + "\n")
    return 0


def fmt(v, unit=""):
    return "-" if v is None else "%s%s" % (v, unit)


def print_table(f):
    links = "no delay, no loss"
    if f["delay_ms"] or f["loss_pct"]:
        links = "%d ms ± %d ms each way, %d %% loss" % (f["delay_ms"], f["jitter_ms"], f["loss_pct"])
    print("scale: %d hosts, %s discovery, %s; services %d/s for %d s; load %s" %
          (f["hosts"], f["discovery"], links, f["rate"], f["seconds"], f["load"]))
    rows = [
        ("matched all ten services", fmt(f["matched_all_s"], " s")),
        ("first report", fmt(f["first_report_s"], " s")),
        ("reports per second", "%s (expected %d)" % (f["reports_per_s"], f["rate"])),
        ("commands lost", "%d of %d (%d of 10 services finished)" %
         (f["commands_lost"], f["commands_sent"], f["services_done"])),
        ("telemetry lost", "%d at the node, %d at the ledger, of %d" %
         (f["telemetry_lost_node"], f["telemetry_lost_ledger"], f["telemetry_sent"])),
        ("node CPU / RSS", "%s / %s" % (fmt(f.get("node_cpu_pct"), " %"), fmt(f.get("node_rss_mb"), " MB"))),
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
            ("cut %d s: peers lost" % f["cut_s"], "%d of %d, after %s … %s" %
             (f["cut_noticed"], f["cut_peers"], fmt(f["notice_first_s"], " s"), fmt(f["notice_last_s"], " s"))),
            ("healed: met again", "%d of %d, all after %s; first report after %s" %
             (f["cut_met_again"], f["cut_peers"], fmt(f["meet_last_s"], " s"),
              fmt(f["report_after_heal_s"], " s"))),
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
                # "?": the node never matched all ten (gnuplot leaves the point out)
                matched = r["matched_all_s"] if r.get("matched_all_s") is not None else "?"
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


def markdown(runs_path):
    cols = [("N", lambda r: r["hosts"]), ("discovery", lambda r: r["discovery"]),
            ("links", lambda r: "%d±%d ms, %d %%" % (r["delay_ms"], r["jitter_ms"], r["loss_pct"])
             if r["delay_ms"] or r["loss_pct"] else "-"),
            ("matched all ten", lambda r: fmt(r["matched_all_s"], " s")),
            ("first report", lambda r: fmt(r["first_report_s"], " s")),
            ("reports/s (of %s)", lambda r: r["reports_per_s"]),
            ("lost: commands, telemetry", lambda r: "%d, %d" % (r["commands_lost"], r["telemetry_lost_node"])),
            ("node CPU", lambda r: fmt(r.get("node_cpu_pct"), " %")),
            ("node RSS", lambda r: fmt(r.get("node_rss_mb"), " MB")),
            ("discovery pkt/s (kB/s)", lambda r: "%s (%s)" % (r.get("disc_pkt_s"), r.get("disc_kB_s"))),
            ("cut: lost after", lambda r: "%s–%s s" % (r.get("notice_first_s"), r.get("notice_last_s"))
             if "cut_s" in r else "-"),
            ("healed: all met, report", lambda r: "%s s, %s s" % (r.get("meet_last_s"), r.get("report_after_heal_s"))
             if "cut_s" in r else "-"),
            ("load", lambda r: r["load"].split()[0])]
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
        return wait_rejoin(sys.argv[2], float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[6]))
    if cmd == "table":
        return markdown(sys.argv[2])
    if cmd == "plot":
        return plot(sys.argv[2], sys.argv[3])
    if cmd == "summarise":
        p = argparse.ArgumentParser(prog="scale.py summarise")
        for name in ("work", "discovery", "load", "peers-rss", "rtt-idle", "rtt-load", "t-cut", "t-heal", "json"):
            p.add_argument("--" + name, default="")
        for name in ("hosts", "delay", "jitter", "loss", "seconds", "rate", "cut"):
            p.add_argument("--" + name, type=int, default=0)
        for name in ("t-start", "t-count-end", "t-end"):
            p.add_argument("--" + name, type=float)
        return summarise(p.parse_args(sys.argv[2:]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
