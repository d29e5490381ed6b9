// A deterministic stand-in for the network, and a driver loop for GameSearch.
//
// The logits are a hash of the position's move history, so every position
// gets its own, reproducible reply: the tests can run the same game twice
// (library and reference, or twice the library) and expect the same numbers.
#pragma once

#include <cstdint>
#include <vector>

#include "game.h"
#include "game_search.h"

namespace search_test {

struct Reply {
  std::vector<float> policy;  // dim*dim logits by tile
  std::vector<float> values;  // four logits, relative to the player to move
};

inline std::uint64_t mix(std::uint64_t x) {
  // splitmix64's finaliser: every input bit reaches every output bit.
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// A number in [lo, hi] on a grid of 1/1000, from a hash.
inline float spread(std::uint64_t h, float lo, float hi) {
  const auto steps = static_cast<std::uint64_t>((hi - lo) * 1000.0f + 0.5f);
  return lo + static_cast<float>(h % (steps + 1)) / 1000.0f;
}

inline std::uint64_t position_hash(const vantri::Game& game) {
  std::uint64_t h = mix(game.dim());
  for (const vantri::Move& m : game.history) h = mix(h ^ (m.tile * 4u + m.player));
  return h;
}

// Policy logits in [-2, 2] (no legal prior underflows), value logits in
// [-1.5, 1.5] plus a pull towards the player to move's own cells, so the
// values are far from uniform and differ by seat.
inline Reply fake_reply(const vantri::Game& game) {
  const std::uint64_t h = position_hash(game);
  const unsigned cells = game.dim() * game.dim();
  Reply r;
  r.policy.resize(cells);
  for (unsigned t = 0; t < cells; ++t) r.policy[t] = spread(mix(h + t), -2.0f, 2.0f);
  unsigned own[4] = {};
  for (const vantri::Move& m : game.history) ++own[m.player % 4];
  for (unsigned rel = 0; rel < 4; ++rel) {
    const unsigned p = (game.player + rel) % 4;
    r.values.push_back(spread(mix(h + 1000 + rel), -1.5f, 1.5f) + 0.1f * static_cast<float>(own[p]));
  }
  return r;
}

// Plays one whole game: every position the search hands out is answered by
// fake_reply. Returns the last step (kFinished or kFailed).
inline search::GameSearch::Step play(search::GameSearch& s, unsigned* requests = nullptr) {
  search::GameSearch::Step step;
  while ((step = s.advance()) == search::GameSearch::Step::kEvaluate) {
    const Reply r = fake_reply(s.pending());
    s.reply(r.policy, r.values);
    if (requests != nullptr) ++*requests;
  }
  return step;
}

}  // namespace search_test
