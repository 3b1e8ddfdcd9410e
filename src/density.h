// One-step component densities of the neighbour model on its own training
// set: for every case from first_row on and every anchor, the density of the
// case's residual under the kernel mixture of its nearest earlier cases.
#ifndef QUORVANE_DENSITY_H
#define QUORVANE_DENSITY_H

#include "quorvane.h"

// Column-major n_cases x n_anchors training matrices, the cases' scales and
// the settings, checked by the caller.
struct density_inputs {
  const double *train_states, *train_residuals, *train_class_probs;
  const double *train_scales; // n_cases
  int n_cases, n_anchors;
  int k_neighbors;
  double state_bw, residual_bw, error_scale, score_floor_bw, class_smoothing;
  int first_row;
};

// Both write rows first_row .. n_cases - 1 of the column-major
// n_cases x n_anchors `densities` and leave the rows before alone.
// Without the neighbour mixture (error_scale 0): the normal density of each
// residual with standard deviation score_floor_bw.
void plain_normal_densities(const density_inputs &in, double *densities);
// With it (error_scale > 0); no random numbers.
search_totals neighbour_mixture_densities(const density_inputs &in,
                                          const run_settings &run,
                                          const host_calls &host,
                                          double *densities);

#endif
