#!/usr/bin/env python3
"""Figures of the end-to-end media benchmark (bench/e2e/run.sh).

  report.py combine PATH KIND REP RATE RSS0_KB SESSIONS GEN.json RECV.json...
      one trial's outputs -> one JSON line (sent, received, loss, CPU per
      forwarded packet, audio latency, resident memory)
  report.py report RESULTS.jsonl [NOTE]
      the tables: medians over the reps, ratios taken within each rep
"""
import json
import statistics
import sys


def load(path):
    try:
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line.startswith("{"):
                    return json.loads(line)
    except (OSError, ValueError):
        pass
    return {}


def combine(args):
    path, kind, rep, rate, rss0, n, genf = args[:7]
    gen = load(genf)
    recvs = [load(f) for f in args[7:]]
    sent = gen.get("sent", 0)
    got = sum(r.get("distinct", 0) for r in recvs)
    out = {"path": path, "kind": kind, "rep": int(rep), "rate": float(rate), "sessions": int(n),
           "sent": sent, "received": got, "peers": gen.get("peers", 0),
           "pps": gen.get("pps", 0), "mbps": gen.get("mbps", 0)}
    out["loss"] = (1 - got / sent) if sent > 0 else -1
    if len(recvs) > 1:
        out["perReceiver"] = [r.get("distinct", 0) for r in recvs]
        out["perPeerSent"] = gen.get("perPeer", [])
    ticks = gen.get("cpuTicks", -1)
    if ticks is not None and ticks >= 0 and got > 0:
        out["cpuUsPerPkt"] = ticks * 1e6 / gen.get("clkTck", 100) / got
    if gen.get("cpuNs", -1) >= 0 and got > 0:
        out["cpuUsPerPktSched"] = gen["cpuNs"] / 1e3 / got
    lat = [r["audioP99Ms"] for r in recvs if r.get("audioP99Ms", -1) >= 0]
    if lat:
        out["audioP99Ms"] = max(lat)
        out["audioP50Ms"] = max(r["audioP50Ms"] for r in recvs if r.get("audioP50Ms", -1) >= 0)
    if float(rss0) > 0 and gen.get("rssMidKb", -1) > 0:
        out["rssPerSessionKb"] = (gen["rssMidKb"] - float(rss0)) / int(n)
        out["rssKb"] = gen["rssMidKb"]
    for k in ("relayLost", "retransmits", "recoveredRS", "parityRS"):
        if any(k in r for r in recvs):
            out[k] = sum(r.get(k, 0) for r in recvs)
    errs = [r["error"] for r in recvs if "error" in r] + ([gen["error"]] if "error" in gen else [])
    if errs:
        out["errors"] = errs[:3]
    if out["loss"] < 0:
        out["kind"] = "failed:" + kind  # the stream never ran; the trial is repeated
    print(json.dumps(out))


def med(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def fmt(x, pattern=".1f", none="n/a"):
    return none if x is None else format(x, pattern)


def report(args):
    rows = [json.loads(l) for l in open(args[0]) if l.strip()]
    note = args[1] if len(args) > 1 else ""
    reps = sorted({r["rep"] for r in rows if r["rep"] > 0})
    paths = [p for p in ("direct", "floor1", "floor32", "wg", "core") if any(r["path"] == p for r in rows)]
    names = {"direct": "direct (kernel forwarding only)", "floor1": "bare floor, one packet per syscall",
             "floor32": "bare floor, batches of 32", "wg": "wireguard-go tunnel", "core": "ombrix-core"}

    def get(kind, path, rep, key):
        for r in rows:
            if r["kind"] == kind and r["path"] == path and r["rep"] == rep:
                return r.get(key)
        return None

    def limit(path, rep):
        ok = [r["pps"] for r in rows if r["kind"] == "search" and r["path"] == path and r["rep"] == rep
              and 0 <= r["loss"] < 0.001]
        return max(ok) if ok else None

    def per_rep(fn, path):
        return [fn(path, rep) for rep in reps]

    def ratio(fn, path, base):
        out = []
        for rep in reps:
            a, b = fn(path, rep), fn(base, rep)
            if a is not None and b:
                out.append(a / b)
        return med(out)

    print(f"\nEnd-to-end media path: {len(reps)} interleaved rep(s), medians; ratios are taken within each rep")
    print("(middle-process CPU from /proc/PID/stat over the stream; loss against the sender's counters)\n")
    w = 36
    print(f"{'path':{w}} {'CPU us/pkt 40M':>15} {'80M':>7} {'x floor1 40/80':>15} {'loss 40M %':>11} {'80M %':>7}"
          f" {'audio p99 40M':>14} {'added p99':>10} {'limit pkt/s':>12} {'x floor1':>9} {'x wg':>6}")
    for p in paths:
        cpu = {m: med(per_rep(lambda q, rep, m=m: get(f"rate{m}", q, rep, "cpuUsPerPkt"), p)) for m in (40, 80)}
        rat = {m: ratio(lambda q, rep, m=m: get(f"rate{m}", q, rep, "cpuUsPerPkt"), p, "floor1") for m in (40, 80)}
        loss = {m: med(per_rep(lambda q, rep, m=m: get(f"rate{m}", q, rep, "loss"), p)) for m in (40, 80)}
        p99 = med(per_rep(lambda q, rep: get("rate40", q, rep, "audioP99Ms"), p))
        added = []
        for rep in reps:
            a, d = get("rate40", p, rep, "audioP99Ms"), get("rate40", "direct", rep, "audioP99Ms")
            if a is not None and d is not None:
                added.append(a - d)
        lim = med(per_rep(limit, p)) if p != "direct" else None
        rl = ratio(limit, p, "floor1") if p != "direct" else None
        rw = ratio(limit, p, "wg") if p != "direct" and "wg" in paths else None
        ratios = "" if p in ("direct",) else f"{fmt(rat[40], '.2f')}/{fmt(rat[80], '.2f')}"
        print(f"{names[p]:{w}} {fmt(cpu[40], '.2f', '-'):>15} {fmt(cpu[80], '.2f', '-'):>7} {ratios:>15}"
              f" {fmt(None if loss[40] is None else 100 * loss[40], '.3f'):>11}"
              f" {fmt(None if loss[80] is None else 100 * loss[80], '.3f'):>7}"
              f" {fmt(p99, '.3f') + ' ms':>14} {('+' + fmt(med(added), '.3f') + ' ms') if p != 'direct' else '-':>10}"
              f" {fmt(lim, '.0f', '-'):>12} {fmt(rl, '.2f', '-'):>9} {fmt(rw, '.1f', '-'):>6}")
    multi = [r for r in rows if r["kind"] == "multi"]
    if multi:
        print(f"\nombrix-core, {multi[0]['sessions']} sessions x 40 Mbit/s (medians over {len(multi)} rep(s)):")
        print(f"  loss {fmt(med([100 * r['loss'] for r in multi]), '.3f')} %"
              f" (per rep: {', '.join(fmt(100 * r['loss'], '.3f') for r in multi)}),"
              f" streams started {med([r['peers'] for r in multi]):.0f} of {multi[0]['sessions']},"
              f" CPU {fmt(med([r.get('cpuUsPerPkt') for r in multi]), '.2f')} us/pkt,"
              f" resident memory {fmt(med([r.get('rssPerSessionKb') for r in multi]), '.0f')} KiB per session"
              f" (RSS {fmt(med([r.get('rssKb') for r in multi]), '.0f')} KiB)")
    print("\nCPU us per forwarded packet from /proc/PID/task/*/schedstat (ns resolution; the ticks of"
          " /proc/PID/stat are 10 ms):")
    for p in paths:
        if p == "direct":
            continue
        c = {m: med(per_rep(lambda q, rep, m=m: get(f"rate{m}", q, rep, "cpuUsPerPktSched"), p)) for m in (40, 80)}
        r = {m: ratio(lambda q, rep, m=m: get(f"rate{m}", q, rep, "cpuUsPerPktSched"), p, "floor1") for m in (40, 80)}
        print(f"  {names[p]:{w}} {fmt(c[40], '.2f')} / {fmt(c[80], '.2f')}"
              f"  (x floor1 {fmt(r[40], '.2f')} / {fmt(r[80], '.2f')})")
    print("\nper rep (CPU us/pkt at 40 / 80 Mbit/s by stat; loss-limit pkt/s):")
    for p in paths:
        vals = []
        for rep in reps:
            vals.append(f"{fmt(get('rate40', p, rep, 'cpuUsPerPkt'), '.2f', '-')}/"
                        f"{fmt(get('rate80', p, rep, 'cpuUsPerPkt'), '.2f', '-')};"
                        f" {fmt(limit(p, rep), '.0f', '-')}")
        print(f"  {p:8} " + " | ".join(vals))
    unseen = [r for r in rows if r["path"] == "core" and r["kind"] == "search" and r["loss"] > 0
              and r.get("relayLost", 0) == 0]
    if unseen:
        print(f"core: {len(unseen)} search trial(s) lost packets the phone's media receiver never saw missing"
              f" (its lost counter 0), e.g. {unseen[0]['pps']:.0f} pkt/s: {100 * unseen[0]['loss']:.3f} % lost")
    core40 = [r for r in rows if r["path"] == "core" and r["kind"] == "rate40"]
    if core40:
        print("core at 40 Mbit/s, what the phone's receiver itself counted (rep 1): "
              + json.dumps({k: core40[0].get(k) for k in ("relayLost", "retransmits", "recoveredRS", "parityRS")}))
    errs = [r for r in rows if r.get("errors")]
    if errs:
        failed = sum(1 for r in errs if r["kind"].startswith("failed:"))
        print(f"{len(errs)} trial(s) reported errors ({failed} never streamed and were repeated),"
              f" first: {errs[0]['path']} {errs[0]['kind']}: {errs[0]['errors']}")
    if note:
        print(f"wireguard-go tunnel left out: {note}")


if __name__ == "__main__":
    if sys.argv[1] == "combine":
        combine(sys.argv[2:])
    else:
        report(sys.argv[2:])
