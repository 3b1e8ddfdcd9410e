// The path-simulation forecaster: nsim paths start from the history and move
// horizon steps; at every step each path offers one candidate per anchor,
// the candidates of all paths form the step's mixture, and resampling picks
// the cells that the paths continue.
#ifndef QUORVANE_FORECAST_H
#define QUORVANE_FORECAST_H

#include "quorvane.h"

// The training set and the gate, as column-major arrays. K = n_probs + 5 is
// the number of anchors, of state features and of gate classes.
struct neighbour_model {
  const double *train_states;      // n_cases x K, standardised states
  const double *train_residuals;   // n_cases x K, in window scales
  const double *train_class_probs; // n_cases x K
  int n_cases;
  const double *gate_coef; // (K + 1) x K: intercepts, then one row per feature
  const double *state_center, *state_scale; // K each
  const double *anchor_probs;               // probabilities of anchors 6 .. K
  int n_probs;
};

struct forecast_settings {
  int horizon, nsim;
  bool relative_state;
  int k_neighbors;
  double state_bw, residual_bw, error_scale, class_smoothing;
  int resample_mode;
  double rho_min, rho_max, rho_decay;
  bool return_components;
  const double *summary_probs;
  int n_summary;
};

// One step's components: nsim x K column-major matrices.
struct component_arrays {
  double *samples, *probabilities, *locations;
};
// One step's sorted mixture: nsim * K entries each.
struct mixture_arrays {
  double *values, *weights, *cdf;
};
// The traced paths: nsim x horizon column-major matrices.
struct path_arrays {
  double *simulations;
  int *selected_anchor; // 1-based
};

// Makes the arrays of each step when the forecast reaches it, and those of
// the traced paths after the last step, so that a call holds no more than
// the steps it has made: the components at the start of a step (only when
// they are returned), the mixture after the step's draws.
class forecast_sink {
public:
  virtual ~forecast_sink() {}
  virtual component_arrays step_components(int s) = 0;
  virtual mixture_arrays step_mixture(int s) = 0;
  virtual path_arrays traced_paths() = 0;
};

// Arrays owned by the caller that the forecast fills, column-major, and the
// sink for the rest.
struct forecast_outputs {
  double *selected_anchor_frequency; // horizon x K
  double *class_probabilities;       // horizon x K
  double *raw_class_probabilities;   // horizon x K
  double *adaptive_rho_mean;         // horizon
  double *summary_matrix;            // horizon x (3 + n_summary)
  forecast_sink *sink;
};

// Runs the forecast from the window_len values of `history` (oldest first)
// on inputs that the caller has checked. Random numbers come from `host`, in
// a fixed order: within a step the draws of the paths, by path and anchor,
// then those of the resampling.
search_totals simulate_forecast(const double *history, int window_len,
                                const neighbour_model &model,
                                const forecast_settings &settings,
                                const run_settings &run, const host_calls &host,
                                forecast_outputs &out);

#endif
