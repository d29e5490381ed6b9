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
