// Window state, robust scale, standardisation, the softmax gate and the
// persistence of class probabilities along a path.
#ifndef QUORVANE_WINDOW_STATE_H
#define QUORVANE_WINDOW_STATE_H

#include "quorvane.h"

// The window's K = n_probs + 5 anchor values (mean, median, minimum,
// maximum, the trend one step on, then one quantile per probability), its
// robust scale and its state features.
void calculate_state(const double *window, int window_len,
                     const double *anchor_probs, int n_probs,
                     bool relative_state, std::vector<double> &anchor_values,
                     double &window_scale, std::vector<double> &state_features);
// The same from the window's values sorted ascending (NaN last).
void calculate_state_sorted(const double *window, int window_len,
                            const std::vector<double> &sorted_window,
                            const double *anchor_probs, int n_probs,
                            bool relative_state,
                            std::vector<double> &anchor_values,
                            double &window_scale,
                            std::vector<double> &state_features);
// A window's sorted values are unique bit for bit, whatever the sort, when
// none is NaN or zero (of either sign). Then the sorted window after the
// window drops its first value and gains `added` follows from the sorted
// window before, without a sort; false where that does not hold.
void sort_window(const double *window, int n,
                 std::vector<double> &sorted_window);
bool is_sort_unique(double x);
bool sorted_window_is_unique(const std::vector<double> &sorted_window);
bool sorted_window_after_shift(const double *sorted_before, int n,
                               double dropped, double added,
                               std::vector<double> &sorted_window);
double robust_scale(const double *window, int window_len,
                    const std::vector<double> &sorted_window, double center,
                    double mean);

void standardize_features(const std::vector<double> &state_features,
                          const double *state_center, const double *state_scale,
                          std::vector<double> &standardized_state);

// Class probabilities of a standardised state; gate_coef is column-major,
// n_coef_rows = K + 1 rows (intercept first), one column per class.
void softmax_gate_std(const std::vector<double> &standardized_state,
                      const double *gate_coef, int n_coef_rows,
                      std::vector<double> &gate_probs);

// Persistence weight of a path whose state moved from prev_state.
double adaptive_persistence(const double *state, const double *prev_state,
                            int n_anchors, double rho_min, double rho_max,
                            double rho_decay);
// Inherited and current class probabilities mixed by rho, renormalised.
void blend_class_probs(const double *prev_probs,
                       const std::vector<double> &gate_probs, double rho,
                       double *blended);

#endif
