// The settings of one game's search, as the caller's configuration object
// gives them. No field is range-checked here; the package's configuration
// check (vantri.config) keeps c_base and c_init in ranges where the selection
// score stays finite once they are narrowed to 32-bit floats.
#pragma once

#include <array>
#include <cstdint>
#include <variant>

namespace search {

struct Config {
  std::uint32_t dim = 0;            // board side
  std::uint32_t reps = 0;           // network input layout: 1 channel-first, 2 channel-last
  std::uint32_t sims_per_move = 0;  // simulations before each move
  std::uint32_t sample_moves = 0;   // opening moves (exclusive bound) sampled by visits
  float c_base = 0.0f;              // PUCT constants
  float c_init = 0.0f;
  double dirichlet_alpha = 0.0;       // root noise concentration (the one double)
  float exploration_fraction = 0.0f;  // weight of the root noise
  // A position whose player has a single legal tile is played at once, with
  // no evaluation and no simulation, its subtree kept as the next root. The
  // batched engine's alone (kEngineFields): the module never reads it, so
  // its games stay exactly as they were.
  bool forced_moves = false;
  // Playout caps, the batched engine's alone too. Each searched move tosses
  // a coin from the game's random stream: with probability full_search_share
  // it gets all sims_per_move simulations and is a policy target; otherwise a
  // capped search of capped_sims_share * sims_per_move simulations (to the
  // nearest, at least 1), with root noise only when capped_noise, and no
  // policy target. A share of 1 (or more) tosses no coin: every move is full
  // and the games are those without caps.
  float full_search_share = 1.0f;
  float capped_sims_share = 1.0f;
  bool capped_noise = false;
  // Gumbel root search, the batched engine's alone (gumbel.h): at a searched
  // root, gumbel_m tiles (gumbel_capped_m in a capped search) drawn by
  // Gumbel-top-k over the priors share the simulations by sequential
  // halving; the move played is the survivor of greatest
  // gumbel + logit + sigma(completed Q), and the move's policy is the
  // improved policy softmax(logit + sigma(completed Q)). Below the root the
  // search is PUCT as without it; no Dirichlet noise. The Gumbel draw is
  // taken in every full self-play search (it is their exploration), in the
  // first sample_moves moves of any game (so that arena games differ), and
  // in capped searches when capped_noise; otherwise it is 0, and the search
  // plays its strongest move. sigma scales the completed Q, min-max
  // rescaled to [0, 1], by (gumbel_c_visit + max visits) * gumbel_c_scale.
  bool gumbel = false;
  std::uint32_t gumbel_m = 16;
  std::uint32_t gumbel_capped_m = 4;
  float gumbel_c_visit = 50.0f;
  float gumbel_c_scale = 0.1f;
  // PUCT root behaviour, the batched engine's alone, each off by default.
  // root_first_visit: a freshly expanded root's own evaluation counts as its
  // first visit (its value backed up to the root alone), as it does for
  // every node below, so that the first simulation's exploration term is
  // not 0 for every child: it goes to the child of greatest prior.
  bool root_first_visit = false;
  // random_ties: equal scores in the root's selection, and equal counts in
  // the most-visited choice of the move, go to a child drawn uniformly from
  // the game's stream (only when there is a tie), not to the greatest tile.
  bool random_ties = false;
  // dirichlet_total above 0: the root noise's concentration is
  // dirichlet_total / (root children), a total spread over the tiles that
  // can be played, instead of dirichlet_alpha for every position.
  double dirichlet_total = 0.0;
  // The version of the network's input encoding the engine's rows are in
  // (vantri/src/encoding.h), the batched engine's alone: 1 the module's
  // planes, 2 with the pieces each player has laid.
  std::uint32_t encoding = 1;
  // The batched engine's alone: each game keeps the network's replies to its
  // last eval_cache rows and answers a repeated row from them instead of
  // asking the network again (eval_cache.h); 0 keeps none. A network's reply
  // is a function of its row, so the games are the same either way.
  std::uint32_t eval_cache = 0;
};

// The fields by attribute name, in the order the extensions read them from a
// Python configuration object (pycommon/config_fields.h; the first that fails
// is the one reported). A new field is its member above, its row here and
// its declaration in vantri/config.py.
struct ConfigField {
  const char* name;
  std::variant<std::uint32_t Config::*, float Config::*, double Config::*, bool Config::*> member;
};
inline constexpr std::array kConfigFields = {
    ConfigField{"dim", &Config::dim},
    ConfigField{"reps", &Config::reps},
    ConfigField{"sims_per_move", &Config::sims_per_move},
    ConfigField{"sample_moves", &Config::sample_moves},
    ConfigField{"c_base", &Config::c_base},
    ConfigField{"c_init", &Config::c_init},
    ConfigField{"dirichlet_alpha", &Config::dirichlet_alpha},
    ConfigField{"exploration_fraction", &Config::exploration_fraction},
};

// The fields the batched engine reads after kConfigFields, the same way.
inline constexpr std::array kEngineFields = {
    ConfigField{"forced_moves", &Config::forced_moves},
    ConfigField{"full_search_share", &Config::full_search_share},
    ConfigField{"capped_sims_share", &Config::capped_sims_share},
    ConfigField{"capped_noise", &Config::capped_noise},
    ConfigField{"gumbel", &Config::gumbel},
    ConfigField{"gumbel_m", &Config::gumbel_m},
    ConfigField{"gumbel_capped_m", &Config::gumbel_capped_m},
    ConfigField{"gumbel_c_visit", &Config::gumbel_c_visit},
    ConfigField{"gumbel_c_scale", &Config::gumbel_c_scale},
    ConfigField{"root_first_visit", &Config::root_first_visit},
    ConfigField{"random_ties", &Config::random_ties},
    ConfigField{"dirichlet_total", &Config::dirichlet_total},
    ConfigField{"encoding", &Config::encoding},
    ConfigField{"eval_cache", &Config::eval_cache},
};

// The simulations of a capped search: capped_sims_share * sims_per_move to
// the nearest whole number, at least 1 and at most sims_per_move (NaN or a
// share out of range, which the package never lets through, lands on an end
// rather than on an undefined conversion).
inline std::uint32_t capped_simulations(const Config& config) {
  const std::uint32_t full = config.sims_per_move;
  const double want = static_cast<double>(config.capped_sims_share) * static_cast<double>(full) + 0.5;
  if (!(want >= 2.0)) return full < 1 ? full : 1;
  if (want >= static_cast<double>(full)) return full;
  return static_cast<std::uint32_t>(want);
}

}  // namespace search
