// Shared declarations of the numerical kernels of quorvane.
#ifndef QUORVANE_H
#define QUORVANE_H

#include <Rcpp.h>

#include <utility>
#include <vector>

// Forecasts must be reproducible bit for bit, so no compiler may fuse a
// multiply and an add (GCC on arm64 and clang do so by default). Placed after
// the includes so that it governs this package's own functions.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

// Floors that keep quantities positive.
const double WINDOW_SCALE_FLOOR = 1e-8;
const double BANDWIDTH_SQ_FLOOR = 1e-12;
const double WEIGHT_FLOOR = 1e-300;

// How often long loops look for a user interrupt (in paths or rows).
const int INTERRUPT_CHECK_PERIOD = 256;

// R reports a failed allocation with a long jump, which would pass over the
// destructors of every C++ object between here and R: working tables would
// leak and the converted arguments would stay protected for good. Allocated
// through unwindProtect, the failure becomes a C++ exception instead; the
// frames unwind and the entry point then resumes the same R error.
inline SEXP unwinding_alloc_vector(SEXPTYPE type, R_xlen_t length) {
  return Rcpp::unwindProtect(
      [type, length] { return Rf_allocVector(type, length); });
}

inline SEXP unwinding_alloc_matrix(SEXPTYPE type, int nrow, int ncol) {
  return Rcpp::unwindProtect(
      [type, nrow, ncol] { return Rf_allocMatrix(type, nrow, ncol); });
}

// A candidate neighbour during the search: (mean squared distance, row).
typedef std::pair<double, int> distance_row;

// Ascending order that puts NaN last; identical to `<` for NaN-free input and
// a strict weak order otherwise, so std::sort never runs past the data.
inline bool less_nan_last(double a, double b) {
  return a < b || (b != b && a == a);
}

// State features and robust scale.
void calculate_state(const double *window, int window_len,
                     const Rcpp::NumericVector &anchor_probs,
                     bool relative_state, std::vector<double> &anchor_values,
                     double &window_scale, std::vector<double> &state_features);
double robust_scale(const double *window, int window_len,
                    const std::vector<double> &sorted_window, double center,
                    double mean);

// Standardisation and nearest-state search.
void standardize_features(const std::vector<double> &state_features,
                          const Rcpp::NumericVector &state_center,
                          const Rcpp::NumericVector &state_scale,
                          std::vector<double> &standardized_state);
void nearest_states(const double *query,
                    const Rcpp::NumericMatrix &train_states, int n_candidates,
                    int k_neighbors, double state_bw,
                    std::vector<int> &neighbor_rows,
                    std::vector<double> &neighbor_weights);
// The same search over a raw column-major n_rows x n_cols matrix, with the
// caller's pair buffer so that repeated searches allocate nothing.
void nearest_states_in(const double *query, const double *train, int n_rows,
                       int n_cols, int n_candidates, int k_neighbors,
                       double state_bw, std::vector<distance_row> &heap,
                       std::vector<int> &neighbor_rows,
                       std::vector<double> &neighbor_weights);

// Softmax gate and residual draw.
void softmax_gate_std(const std::vector<double> &standardized_state,
                      const Rcpp::NumericMatrix &gate_coef,
                      std::vector<double> &gate_probs);
double draw_conditional_residual(int anchor_index,
                                 const std::vector<int> &neighbor_rows,
                                 const std::vector<double> &neighbor_weights,
                                 const Rcpp::NumericMatrix &train_residuals,
                                 const Rcpp::NumericMatrix &train_class_probs,
                                 double class_smoothing, double residual_bw);

// Resampling kernels.
std::vector<int> anchor_offspring_counts(std::vector<double> anchor_weights,
                                         int total_offspring);
void shuffle_indices(std::vector<int> &indices);
std::vector<int> anchor_stratified_resample(
    const std::vector<double> &cell_weights, int nsim, int n_anchors);

#endif
