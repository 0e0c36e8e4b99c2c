/*
 * Pins how addresses, ranges, block lists and probe lines are read from text and written back. The
 * tests build on one another: a range is matched against parsed addresses, and a block list holds
 * parsed ranges under their canonical text. That canonical text decides what counts as the same
 * entry, so a change in printing also changes how duplicates are found. IPv4-mapped IPv6 input is
 * treated as IPv4 throughout.
 */
#include "protocol/address_range.h"

#include <gtest/gtest.h>

#include "protocol/probe.h"

namespace quorvel::protocol {
namespace {

TEST(IPAddressTest, ParsesAndPrintsCanonically) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8::", "2001:db8::"},
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::1:0:0:1", "fe80::1:0:0:1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"::ffff:198.51.100.4", "198.51.100.4"},  // mapped: the IPv4 address
      {"::ffff:c633:6404", "198.51.100.4"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"256.1.1.1", nullptr},
      {"1.2.3", nullptr},
      {"01.2.3.4", nullptr},
      {"1.2.3.4 ", nullptr},
      {"", nullptr},
      {"2001:db8:::1", nullptr},
      {"2001:db8::1::2", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {":1", nullptr},
      {"1:", nullptr},
      {"[::1]", nullptr},
      {"fe80::1%eth0", nullptr},
      {"12345::", nullptr},
      {"example.org", nullptr},
  };
  for (const auto& c : cases) {
    auto a = ParseIPAddress(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(a) << c.in;
      continue;
    }
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->text(), c.out) << c.in;
  }
}

TEST(AddressRangeTest, ParsesRangesAndMatchesAddresses) {
  struct Case {
    const char* entry;
    const char* canonical;
    std::vector<const char*> inside;
    std::vector<const char*> outside;
  };
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7", {"203.0.113.7", "::ffff:203.0.113.7"}, {"203.0.113.8", "2001:db8::1"}},
      {"203.0.113.9/24", "203.0.113.0/24", {"203.0.113.0", "203.0.113.255"}, {"203.0.114.0"}},
      {"0.0.0.0/0", "0.0.0.0/0", {"1.2.3.4", "255.255.255.255"}, {"::1"}},
      {"2001:db8::/32", "2001:db8::/32", {"2001:db8:ffff::1"}, {"2001:db9::1", "32.1.13.184"}},
      {"::ffff:10.1.0.0/112", "10.1.0.0/16", {"10.1.200.3", "::ffff:10.1.0.1"}, {"10.2.0.1"}},
      {"2001:db8::1/128", "2001:db8::1", {"2001:db8::1"}, {"2001:db8::2"}},
  };
  for (const auto& c : cases) {
    auto r = ParseAddressRange(c.entry);
    ASSERT_TRUE(r) << c.entry << ": " << r.error().text();
    EXPECT_EQ(r->text(), c.canonical);
    for (const char* a : c.inside) EXPECT_TRUE(r->contains(*ParseIPAddress(a))) << c.entry << " " << a;
    for (const char* a : c.outside) EXPECT_FALSE(r->contains(*ParseIPAddress(a))) << c.entry << " " << a;
  }
  for (const char* bad : {"203.0.113.0/33", "2001:db8::/129", "1.2.3.4/", "1.2.3.4/-1", "1.2.3.4/08", "1.2.3.4/2x",
                          "host.example/24", "/24", ""}) {
    auto r = ParseAddressRange(bad);
    ASSERT_FALSE(r) << bad;
    // The error has to quote the refused entry, so that a user can find it in a longer list.
    EXPECT_NE(r.error().text().find(std::string("\"") + bad + "\""), std::string::npos) << r.error().text();
  }
}

TEST(BlockListTest, AddsOnceRemovesExactlyAndRefusesWhenFull) {
  auto list = BlockList::Parse({"198.51.100.0/24", "2001:db8::7", "198.51.100.3/24"});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->entries(), (std::vector<std::string>{"198.51.100.0/24", "2001:db8::7"}));
  EXPECT_TRUE(list->blocks("198.51.100.200"));
  EXPECT_TRUE(list->blocks("::ffff:198.51.100.1"));
  EXPECT_TRUE(list->blocks("2001:db8::7"));
  EXPECT_FALSE(list->blocks("2001:db8::8"));
  EXPECT_FALSE(list->blocks("not an address"));
  EXPECT_FALSE(list->remove(*ParseAddressRange("198.51.100.1")));  // inside a range, but not an entry
  EXPECT_TRUE(list->remove(*ParseAddressRange("198.51.100.0/24")));
  EXPECT_FALSE(list->blocks("198.51.100.200"));

  // One bad entry refuses the whole list; the good one is not kept on its own.
  EXPECT_FALSE(BlockList::Parse({"198.51.100.0/24", "nonsense"}));
  std::vector<std::string> many;
  // The bound is inclusive, so this makes one entry more than allowed, and pop_back below leaves a
  // list that is exactly full. The index is spread over two octets to keep entries distinct: 256
  // gives 10.1.0.1.
  for (std::size_t i = 0; i <= MaxBlockListEntries; ++i) {
    many.push_back("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1");
  }
  EXPECT_FALSE(BlockList::Parse(many));
  many.pop_back();
  auto full = BlockList::Parse(many);
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->add(*ParseAddressRange("192.0.2.1")));
  EXPECT_EQ(full->add(*ParseAddressRange("10.0.0.1")), false);  // already there: not an error
}

TEST(ProbeTest, LinesRoundTripAndOtherBytesAreNoProbe) {
  // The letters keep their case on the way through, so nonces can be compared as plain text.
  EXPECT_EQ(ParseProbe(EncodeProbe("a1B2")), "a1B2");
  EXPECT_EQ(ParseProbeAnswer(EncodeProbeAnswer("a1B2")), "a1B2");
  EXPECT_FALSE(ParseProbe(EncodeProbeAnswer("a1B2")));
  EXPECT_FALSE(ParseProbe("QUORVEL-PROBE a1B2"));   // no line end
  EXPECT_FALSE(ParseProbe("QUORVEL-PROBE a-b\n"));  // not a nonce
  EXPECT_FALSE(ParseProbe("QUORVEL-PROBE \n"));
  EXPECT_FALSE(ParseProbe("GET / HTTP/1.1\r\n\r\n"));
}

}  // namespace
}  // namespace quorvel::protocol
