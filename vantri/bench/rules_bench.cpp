// Figures of the rules library on one core: whole random games, copying a
// game (what the search does once per simulation) and building the
// placement map of a midgame position.
#include <benchmark/benchmark.h>

#include <random>

#include "game.h"

namespace {

using vantri::Game;

unsigned random_tile(const Game& g, std::mt19937& rng) {
  const auto legal = g.get_legal_tiles();
  return legal[std::uniform_int_distribution<std::size_t>(0, legal.size() - 1)(rng)];
}

// A position some way into a seeded random game, at the start of a turn.
Game midgame(unsigned tiles) {
  std::mt19937 rng(12345);
  Game g = Game::reset(20);
  for (unsigned i = 0; i < tiles && !g.is_terminal(); ++i) (void)g.apply(random_tile(g, rng));
  while (g.tile_moves.laid_count() != 0) (void)g.apply(random_tile(g, rng));
  return g;
}

void BM_RandomGame(benchmark::State& state) {
  std::mt19937 rng(1);
  std::int64_t moves = 0;
  for (auto _ : state) {
    Game g = Game::reset(20);
    while (!g.is_terminal()) {
      (void)g.apply(random_tile(g, rng));
      ++moves;
    }
    benchmark::DoNotOptimize(g.player);
  }
  state.counters["games/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["moves/game"] = static_cast<double>(moves) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RandomGame)->Unit(benchmark::kMicrosecond);

void BM_GameCopy(benchmark::State& state) {
  const Game g = midgame(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    Game copy = g;
    benchmark::DoNotOptimize(copy);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_GameCopy)->Arg(0)->Arg(120)->Arg(240);

void BM_GetTileMoves(benchmark::State& state) {
  const Game g = midgame(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    auto moves = vantri::get_tile_moves(g.board, g.player);
    benchmark::DoNotOptimize(moves);
  }
  state.counters["keys"] = g.tile_moves.size();
}
BENCHMARK(BM_GetTileMoves)->Arg(0)->Arg(120)->Arg(240);

}  // namespace

BENCHMARK_MAIN();
