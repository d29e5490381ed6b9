// The cache of network replies: found by the whole row and its network,
// never by the hash alone, and the oldest reply goes first when it is full.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "eval_cache.h"

namespace {

using Row = std::array<std::uint8_t, 11>;  // not a multiple of 8: the hash's tail

Row row_of(std::uint8_t first) {
  Row row{};
  row[0] = first;
  row[10] = 1;
  return row;
}

std::vector<float> policy_of(float x) { return {x, x + 1, x + 2}; }
std::vector<float> values_of(float x) { return {x, -x}; }

TEST(EvalCache, FindsTheReplyOfTheSameRowAndNetworkOnly) {
  search::EvalCache cache(4, Row{}.size(), 3, 2);
  const Row a = row_of(1);
  const Row b = row_of(2);
  EXPECT_NE(search::EvalCache::hash(a), search::EvalCache::hash(b));
  cache.insert(0, a, search::EvalCache::hash(a), policy_of(10), values_of(0.5f));
  const auto hit = cache.find(0, a, search::EvalCache::hash(a));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(std::vector<float>(hit->policy.begin(), hit->policy.end()), policy_of(10));
  EXPECT_EQ(std::vector<float>(hit->values.begin(), hit->values.end()), values_of(0.5f));
  // Another network's reply to the same row is not this one.
  EXPECT_FALSE(cache.find(1, a, search::EvalCache::hash(a)).has_value());
  // A different row under an equal hash (a collision) is not a hit.
  EXPECT_FALSE(cache.find(0, b, search::EvalCache::hash(a)).has_value());
  EXPECT_FALSE(cache.find(0, b, search::EvalCache::hash(b)).has_value());
}

TEST(EvalCache, ReplacesTheOldestWhenFullAndForgetsOnClear) {
  search::EvalCache cache(3, Row{}.size(), 3, 2);
  for (std::uint8_t k = 0; k < 5; ++k) {
    const Row r = row_of(k);
    cache.insert(0, r, search::EvalCache::hash(r), policy_of(k), values_of(k));
  }
  EXPECT_EQ(cache.size(), 3u);
  for (std::uint8_t k = 0; k < 5; ++k) {
    const Row r = row_of(k);
    const auto hit = cache.find(0, r, search::EvalCache::hash(r));
    EXPECT_EQ(hit.has_value(), k >= 2) << int{k};
    if (hit) {
      EXPECT_EQ(hit->policy[0], float(k));
    }
  }
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  const Row last = row_of(4);
  EXPECT_FALSE(cache.find(0, last, search::EvalCache::hash(last)).has_value());
}

TEST(EvalCache, OfNoCapacityKeepsNothing) {
  search::EvalCache cache(0, Row{}.size(), 3, 2);
  const Row a = row_of(1);
  cache.insert(0, a, search::EvalCache::hash(a), policy_of(1), values_of(1));
  EXPECT_FALSE(cache.find(0, a, search::EvalCache::hash(a)).has_value());
  EXPECT_EQ(cache.bytes(), 0u);
}

}  // namespace
