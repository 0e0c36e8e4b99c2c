// Protected storage on Windows: the system's Data Protection for the current
// user seals and opens every byte, refuses empty input, and refuses a blob
// that was changed or cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "securestore/securestore.h"

namespace quorvel::securestore {
namespace {

Bytes bytesOf(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST(SecureStoreWindows, RoundTripsEveryByte) {
  Bytes plain;
  for (int i = 0; i < 256; ++i) plain.push_back(static_cast<std::uint8_t>(i));
  plain.push_back(0);
  auto sealed = Protect(plain);
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_FALSE(contains(*sealed, Bytes(plain.begin() + 32, plain.begin() + 64)));
  auto opened = Unprotect(*sealed);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, plain);

  const std::string json = R"({"version":1,"sessionToken":"s-1","baseUrl":"https://a.example"})";
  auto text = Protect(json);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_FALSE(contains(*text, bytesOf("sessionToken")));
  EXPECT_EQ(Unprotect(*text).value(), bytesOf(json));
}

TEST(SecureStoreWindows, EmptyPayloadIsRefused) {
  auto sealed = Protect(Bytes{});
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().text(), "securestore: empty payload");
  auto opened = Unprotect(Bytes{});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "securestore: empty payload");
}

TEST(SecureStoreWindows, ChangedOrCutDataFailsToUnprotect) {
  auto sealed = Protect(std::string_view("saved login"));
  ASSERT_TRUE(sealed) << sealed.error().text();
  // The protected bytes and their check sum are at the blob's end.
  for (std::size_t back = 1; back <= 48 && back <= sealed->size(); ++back) {
    Bytes changed = *sealed;
    changed[changed.size() - back] ^= 0x01;
    auto opened = Unprotect(changed);
    ASSERT_FALSE(opened) << "byte " << back << " from the end";
    EXPECT_TRUE(opened.error().text().starts_with("securestore unprotect: ")) << opened.error().text();
  }
  for (std::size_t keep : {sealed->size() - 1, std::size_t(1), std::size_t(20)}) {
    Bytes cut(sealed->begin(), sealed->begin() + static_cast<std::ptrdiff_t>(keep));
    auto opened = Unprotect(cut);
    ASSERT_FALSE(opened) << keep;
    EXPECT_TRUE(opened.error().text().starts_with("securestore unprotect: ")) << opened.error().text();
  }
  auto junk = Unprotect(bytesOf("not a protected blob at all"));
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().text().starts_with("securestore unprotect: ")) << junk.error().text();
}

TEST(SecureStoreWindows, AnEndedContextGivesItsError) {
  auto cancelled = Context::withCancel(Context::background());
  cancelled.cancel();
  auto sealed = Protect(std::string_view("x"), cancelled.ctx);
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(is(sealed.error(), ErrCanceled));
  auto live = Protect(std::string_view("x"), Context::background());
  ASSERT_TRUE(live) << live.error().text();
  EXPECT_EQ(Unprotect(*live, Context::background()).value(), bytesOf("x"));
  auto opened = Unprotect(*live, cancelled.ctx);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(is(opened.error(), ErrCanceled));
}

}  // namespace
}  // namespace quorvel::securestore
