// Shared declarations of the numerical kernels of quorvane.
#ifndef QUORVANE_H
#define QUORVANE_H

#include <Rcpp.h>

#include <cmath>
#include <utility>
#include <vector>

// A candidate neighbour during the search: (mean squared distance, row).
typedef std::pair<double, int> distance_row;

// Ascending order that puts NaN last; identical to `<` for NaN-free input and
// a strict weak order otherwise, so std::sort never runs past the data.
inline bool less_nan_last(double a, double b) {
  return a < b || (b != b && a == a);
}

// Orders for the library's sorts. They stand before the pragma below because
// GCC does not inline a function compiled under other optimisation settings
// into the library's templates, which then call the comparison at every
// step; they only compare, so contraction does not concern them.
struct nan_last_order {
  bool operator()(double a, double b) const { return less_nan_last(a, b); }
};
// Positions by the values they point to, NaN last.
struct value_nan_last_order {
  const double *values;
  bool operator()(int a, int b) const {
    return less_nan_last(values[a], values[b]);
  }
};
// Pairs by distance alone, NaN last.
struct distance_nan_last_order {
  bool operator()(const distance_row &a, const distance_row &b) const {
    return less_nan_last(a.first, b.first);
  }
};
// Pairs by (distance, row), as the scan's heap orders them.
struct distance_row_order {
  bool operator()(const distance_row &a, const distance_row &b) const {
    return a.first < b.first || (a.first == b.first && a.second < b.second);
  }
};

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

// An AVX2 copy of the scans, chosen at load time; it needs the ifunc support
// of GCC with glibc. AVX2 has no fused multiply-add, so the sums are the same.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) &&          \
    defined(__linux__) && defined(__GLIBC__)
#define QUORVANE_SCAN_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QUORVANE_SCAN_CLONES
#endif

#if defined(__GNUC__) || defined(__clang__)
#define QUORVANE_LANES 1
typedef double four_sums __attribute__((vector_size(32)));
typedef long long four_flags __attribute__((vector_size(32)));
typedef float eight_sums __attribute__((vector_size(32)));
typedef float four_floats __attribute__((vector_size(16)));
#endif

// R_finite without the call into R, for code that runs on worker threads.
inline bool is_finite(double x) { return std::isfinite(x); }

// The kernels below may run on worker threads, so they take raw pointers and
// sizes read from the R objects on the main thread, and call no R function.

// State features and robust scale.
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

// Standardisation and nearest-state search by a full scan.
void standardize_features(const std::vector<double> &state_features,
                          const double *state_center, const double *state_scale,
                          std::vector<double> &standardized_state);
// The search over a raw column-major n_rows x n_cols matrix, with the
// caller's pair buffer so that repeated searches allocate nothing.
void nearest_states_in(const double *query, const double *train, int n_rows,
                       int n_cols, int n_candidates, int k_neighbors,
                       double state_bw, std::vector<distance_row> &heap,
                       std::vector<int> &neighbor_rows,
                       std::vector<double> &neighbor_weights);
// Rules out blocks of consecutive rows (block b holds rows b * block_rows()
// onwards) whose every row has a distance above `root_distance`.
class row_block_filter {
public:
  virtual ~row_block_filter() {}
  virtual int block_rows() const = 0;
  virtual bool rules_out(int block, double root_distance) const = 0;
};
// The k pairs of the scan, sorted by distance: the first k rows fill a heap
// and every later row, in order, competes for its root; blocks that
// `filter` (if any) rules out are passed over.
void scan_nearest_pairs(const double *query, const double *train, int n_rows,
                        int n_cols, int n_candidates, int k,
                        const row_block_filter *filter,
                        std::vector<distance_row> &heap);
// The scan above in two parts: the heap after rows 0 .. n_candidates - 1,
// unsorted; then the listed rows offered to that full heap in the given
// order, as the scan offers its rows; sort_pairs_by_distance ends the scan.
void scan_heap(const double *query, const double *train, int n_rows,
               int n_cols, int n_candidates, int k,
               const row_block_filter *filter,
               std::vector<distance_row> &heap);
// The scan's full heap carried on over rows first .. last - 1.
void continue_scan_heap(const double *query, const double *train, int n_rows,
                        int n_cols, int first, int last,
                        const row_block_filter *filter,
                        std::vector<distance_row> &heap);
void offer_rows_to_heap(const double *query, const double *train, int n_rows,
                        int n_cols, const int *rows, int n_listed,
                        std::vector<distance_row> &heap);
void sort_pairs_by_distance(std::vector<distance_row> &pairs);
// Rows and kernel weights of k pairs sorted by distance.
void neighbours_from_pairs(const std::vector<distance_row> &pairs, int k,
                           double state_bw, std::vector<int> &neighbor_rows,
                           std::vector<double> &neighbor_weights);
// Mean squared difference between the query and row r, as every search
// computes it.
double state_distance(const double *query, const double *train, int n_rows,
                      int n_cols, int r);

// Softmax gate.
void softmax_gate_std(const std::vector<double> &standardized_state,
                      const double *gate_coef, int n_coef_rows,
                      std::vector<double> &gate_probs);

// Conditional residual draw, split in two: the running selection weights of
// one anchor over the neighbours (no random numbers, any thread), then the
// draw itself on the main thread, in the order of the paths.
void running_selection_weights(int anchor_index, const int *neighbor_rows,
                               const double *neighbor_weights, int n,
                               const double *class_probs, int n_train_rows,
                               int n_classes, double class_smoothing,
                               double *running);
// The same for every anchor a = 0 .. n_classes - 1, at running + a * n.
void running_selection_weights_all(const int *neighbor_rows,
                                   const double *neighbor_weights, int n,
                                   const double *class_probs, int n_train_rows,
                                   int n_classes, double class_smoothing,
                                   double *running);
double draw_residual(int anchor_index, const int *neighbor_rows,
                     const double *running, int n,
                     const double *train_residuals, int n_train_rows,
                     double residual_bw);

// Resampling kernels.
std::vector<int> anchor_offspring_counts(std::vector<double> anchor_weights,
                                         int total_offspring);
void shuffle_indices(std::vector<int> &indices);
std::vector<int> anchor_stratified_resample(
    const std::vector<double> &cell_weights, int nsim, int n_anchors);

#endif
