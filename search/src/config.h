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
};

}  // namespace search
