#!/usr/bin/env python3
"""Checks of the benchmark driver's parsing and arithmetic against recorded
iperf3 reports and /proc samples. Run: python3 bench/test_bench.py"""

import json
import os
import unittest

import bench

HERE = os.path.dirname(os.path.abspath(__file__))


def report(name):
    with open(os.path.join(HERE, "testdata", name)) as f:
        return json.load(f)


class ParseIperf(unittest.TestCase):
    def test_tcp_rate_is_the_receivers(self):
        r = bench.parse_iperf(report("iperf3-tcp.json"), udp=False)
        self.assertAlmostEqual(r["bits_per_second"], 1847701380.489636)
        self.assertEqual(r["bytes"], 243662848)
        self.assertAlmostEqual(r["sender_cpu_percent"], 6.133664916156285)

    def test_reverse_swaps_sender_and_receiver(self):
        j = report("iperf3-tcp-reverse.json")
        r = bench.parse_iperf(j, udp=False)
        cpu = j["end"]["cpu_utilization_percent"]
        self.assertEqual(r["sender_cpu_percent"], cpu["remote_total"])
        self.assertEqual(r["receiver_cpu_percent"], cpu["host_total"])
        self.assertEqual(r["bytes"], j["end"]["sum_received"]["bytes"])

    def test_udp_delivered_and_lost(self):
        r = bench.parse_iperf(report("iperf3-udp.json"), udp=True)
        # 12748800 bytes of 1200-byte datagrams arrived of 56961 sent.
        self.assertEqual(r["datagrams_delivered"], 10624)
        self.assertEqual(r["datagrams_sent"], 56961)
        self.assertEqual(r["datagrams_lost"], 56961 - 10624)
        self.assertAlmostEqual(r["lost_percent"], 100.0 * (56961 - 10624) / 56961)

    def test_failed_run_raises(self):
        with self.assertRaisesRegex(ValueError, "Connection refused"):
            bench.parse_iperf(report("iperf3-refused.json"), udp=False)
        with self.assertRaises(ValueError):
            bench.parse_iperf({"start": {}, "end": {}}, udp=False)


class Figures(unittest.TestCase):
    def test_summary_and_ratio(self):
        self.assertEqual(bench.summary([3, 1, 2]), (1, 2, 3))
        self.assertEqual(bench.summary([None, 4, None, 2]), (2, 3.0, 4))
        self.assertIsNone(bench.summary([None]))
        self.assertAlmostEqual(bench.ratio((0, 3, 9), (0, 4, 5)), 0.75)
        self.assertIsNone(bench.ratio(None, (1, 2, 3)))
        self.assertEqual(bench.fmt_summary((1e9, 2e9, 3e9), 1e-9), "2.00 (1.00–3.00)")
        self.assertEqual(bench.fmt_summary(None), "—")

    def test_one_socat_hop_is_the_mean_of_both(self):
        r = {"cpu": {("hop 1", "tcp"): 1.0, ("hop 1", "udp"): 0.5, ("hop 2", "tcp"): 2.5, ("hop 2", "udp"): 0.0}}
        self.assertAlmostEqual(bench.per_hop_cpu(r), 2.0)
        self.assertEqual(bench.per_hop_cpu({"cpu": {"client": 1.5, "service": 9.0}}), 1.5)
        self.assertIsNone(bench.per_hop_cpu({"cpu": {}}))

    def test_busiest_process(self):
        r = {"cpu": {"client": 4.5, "service": 1.0}, "wall": 5.0,
             "sender_cpu_percent": 50.0, "receiver_cpu_percent": 20.0}
        self.assertEqual(bench.busiest(r), ("client", 90.0))


class Proc(unittest.TestCase):
    def test_udp_table_drops_by_inode(self):
        text = (
            "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
            "  110: 0100007F:14B5 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 4242 2 0000000000000000 17\n"
            " 1234: 00000000:0044 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 99 2 0000000000000000 0\n")
        self.assertEqual(bench.parse_proc_net_udp(text), {4242: 17, 99: 0})

    def test_own_process_figures(self):
        self.assertGreater(bench.rss_bytes(os.getpid()), 0)
        self.assertGreaterEqual(bench.cpu_seconds(os.getpid()), 0.0)
        self.assertIsInstance(bench.udp_rcvbuf_errors(), int)


if __name__ == "__main__":
    unittest.main()
