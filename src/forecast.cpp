// The forecast routine: simulates nsim paths for horizon steps, summarises
// every step's (path, anchor) mixture and resamples the paths after each step.
#include "quorvane.h"
#include "state_index.h"
#include "worker_pool.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <memory>

namespace {

const int MODE_SYSTEMATIC = 0;
const int MODE_ANCHOR_STRATIFIED = 2;

// Beyond these sizes (in entries) the tables of neighbour rows kept for the
// next step are not worth their memory, and the batches of paths shrink so
// that their running selection weights (both batch tables together) stay
// within bounds.
const double SEED_TABLE_LIMIT = 4194304.0;
const int RUNNING_TABLE_LIMIT = 1048576;

// One thread's work vectors for the paths it handles.
struct path_work {
  std::vector<double> anchor_values, features, standardized_state, gate,
      neighbor_weights, sorted_window;
  std::vector<int> neighbor_rows;
  search_scratch search;
};

// What the workers find for one batch of paths, by path within the batch.
struct path_batch {
  std::vector<double> anchor_values, gate, scale, rho, running;
  std::vector<int> rows; // neighbour rows, unless kept for every path

  void allocate(int paths, int n_anchors, int n_running, std::size_t k) {
    const std::size_t n = static_cast<std::size_t>(paths);
    anchor_values.resize(n * n_anchors);
    gate.resize(n * n_anchors);
    scale.resize(n);
    rho.resize(n);
    running.resize(n * n_running);
    rows.resize(n * k);
  }
};

struct abandon_on_exit {
  worker_pool &pool;
  ~abandon_on_exit() { pool.abandon(); }
};

// R containers of the routine, allocated so that a failure unwinds (see
// unwinding_alloc_vector).
template <int RTYPE> Rcpp::Matrix<RTYPE> zero_matrix(int nrow, int ncol) {
  Rcpp::Matrix<RTYPE> m(unwinding_alloc_matrix(RTYPE, nrow, ncol));
  std::fill(m.begin(), m.end(), 0);
  return m;
}

Rcpp::NumericVector zero_vector(R_xlen_t length) {
  Rcpp::NumericVector v(unwinding_alloc_vector(REALSXP, length));
  std::fill(v.begin(), v.end(), 0.0);
  return v;
}

const int N_RESULTS = 13;
const char *const RESULT_NAMES[N_RESULTS] = {"simulations",
                                             "selected_anchor",
                                             "selected_anchor_frequency",
                                             "class_probabilities",
                                             "raw_class_probabilities",
                                             "adaptive_rho_mean",
                                             "mixture_values",
                                             "mixture_weights",
                                             "mixture_cdf",
                                             "summary_matrix",
                                             "component_samples",
                                             "component_probabilities",
                                             "component_locations"};

// The named result list, made with R's own calls only so that a failed
// allocation unwinds like the others.
SEXP result_list(const SEXP (&elements)[N_RESULTS]) {
  return Rcpp::unwindProtect([&elements] {
    SEXP list = PROTECT(Rf_allocVector(VECSXP, N_RESULTS));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, N_RESULTS));
    for (int i = 0; i < N_RESULTS; i++) {
      SET_VECTOR_ELT(list, i, elements[i]);
      SET_STRING_ELT(names, i, Rf_mkChar(RESULT_NAMES[i]));
    }
    Rf_setAttrib(list, R_NamesSymbol, names);
    UNPROTECT(2);
    return list;
  });
}

void check_forecast_inputs(const Rcpp::NumericVector &history, int horizon,
                           int nsim, const Rcpp::NumericVector &anchor_probs,
                           const Rcpp::NumericMatrix &train_states,
                           const Rcpp::NumericMatrix &train_residuals,
                           const Rcpp::NumericMatrix &train_class_probs,
                           const Rcpp::NumericMatrix &gate_coef,
                           const Rcpp::NumericVector &state_center,
                           const Rcpp::NumericVector &state_scale,
                           double error_scale, double rho_min, double rho_max,
                           double rho_decay) {
  const R_xlen_t n_anchors = anchor_probs.size() + 5;
  const int n_cases = train_states.nrow();

  if (horizon < 1)
    Rcpp::stop("horizon must be >= 1.");
  if (nsim < 1)
    Rcpp::stop("nsim must be >= 1.");
  if (!R_finite(error_scale) || error_scale < 0.0 || error_scale > 1.0)
    Rcpp::stop("error_scale must lie in [0,1].");
  if (train_states.ncol() != n_anchors || train_residuals.nrow() != n_cases ||
      train_residuals.ncol() != n_anchors ||
      train_class_probs.nrow() != n_cases ||
      train_class_probs.ncol() != n_anchors)
    Rcpp::stop(
        "Conditional-residual training matrices have incompatible dimensions.");
  if (gate_coef.nrow() != n_anchors + 1 || gate_coef.ncol() != n_anchors)
    Rcpp::stop("Classifier dimensions do not match anchors.");
  if (rho_min < 0.0 || rho_max > 1.0 || rho_min > rho_max)
    Rcpp::stop("Require 0 <= rho_min <= rho_max <= 1.");
  if (!R_finite(rho_decay) || rho_decay <= 0.0)
    Rcpp::stop("rho_decay must be > 0.");

  // Beyond the checks above: inputs the kernels cannot work with.
  if (history.size() < 1)
    Rcpp::stop("history must hold at least one value.");
  if (state_center.size() < n_anchors || state_scale.size() < n_anchors)
    Rcpp::stop("state_center and state_scale must each hold one value per "
               "anchor (length(anchor_probs) + 5).");
  for (R_xlen_t j = 0; j < anchor_probs.size(); j++)
    if (!R_finite(anchor_probs[j]))
      Rcpp::stop("anchor_probs must be finite.");
  const double table_limit = static_cast<double>(INT_MAX);
  if (static_cast<double>(nsim) * static_cast<double>(history.size()) >
          table_limit ||
      static_cast<double>(nsim) * static_cast<double>(n_anchors) > table_limit)
    Rcpp::stop("nsim is too large: nsim * length(history) and nsim * "
               "(length(anchor_probs) + 5) must not exceed 2^31 - 1.");
  if (static_cast<double>(horizon) * static_cast<double>(nsim) *
          static_cast<double>(n_anchors) >
      table_limit)
    Rcpp::stop("The forecast is too large: horizon * nsim * "
               "(length(anchor_probs) + 5) must not exceed 2^31 - 1.");
}

// Persistence weight of a path whose state moved from prev_state.
double adaptive_persistence(const double *state,
                            const double *prev_state, int n_anchors,
                            double rho_min, double rho_max, double rho_decay) {
  double d_sq = 0.0;
  for (int j = 0; j < n_anchors; j++) {
    const double diff = state[j] - prev_state[j];
    d_sq += diff * diff;
  }
  d_sq = d_sq / static_cast<double>(n_anchors);
  double rho =
      (rho_max - rho_min) * std::exp(-std::sqrt(d_sq) / rho_decay) + rho_min;
  if (!is_finite(rho))
    rho = rho_min;
  if (rho > rho_max)
    rho = rho_max;
  if (rho < rho_min)
    rho = rho_min;
  return rho;
}

// Inherited and current class probabilities mixed by rho, renormalised.
void blend_class_probs(const double *prev_probs,
                       const std::vector<double> &gate_probs, double rho,
                       double *blended) {
  const int k = static_cast<int>(gate_probs.size());
  double sum = 0.0;
  for (int j = 0; j < k; j++) {
    blended[j] = prev_probs[j] * rho + gate_probs[j] * (1.0 - rho);
    sum += blended[j];
  }
  for (int j = 0; j < k; j++)
    blended[j] = (!is_finite(sum) || sum <= 0.0) ? 1.0 / static_cast<double>(k)
                                                : blended[j] / sum;
}

void normalize_weights(std::vector<double> &weights) {
  double total = 0.0;
  for (std::size_t c = 0; c < weights.size(); c++)
    total += weights[c];
  for (std::size_t c = 0; c < weights.size(); c++)
    weights[c] = weights[c] / total;
}

// First position whose cumulative weight reaches p, or the last position.
int first_reaching(const double *cdf, int n, double p) {
  int lo = 0, hi = n - 1;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (cdf[mid] >= p)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

double mixture_quantile(const double *values, const double *cdf, int n,
                        double p) {
  if (p <= 0.0)
    return values[0];
  if (p >= 1.0)
    return values[n - 1];
  return values[first_reaching(cdf, n, p)];
}

// Orders the bit patterns of doubles as the values themselves, -0 before +0
// (which only tie detection below needs to equal).
std::uint64_t ordered_bits(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return (u >> 63) ? ~u : (u | (std::uint64_t(1) << 63));
}

// The ascending order of `values` by a radix sort, when no value is NaN and
// no two are equal: the order is then unique, so it is the one any sort
// gives. False otherwise, with `order` in no particular state.
bool radix_order_of_distinct(const std::vector<double> &values,
                             std::vector<int> &order) {
  const int n = static_cast<int>(values.size());
  std::vector<std::uint64_t> keys(n), keys_out(n);
  std::vector<int> order_out(n);
  std::vector<int> counts(8 * 256, 0);
  for (int c = 0; c < n; c++) {
    if (values[c] != values[c])
      return false;
    const std::uint64_t u = ordered_bits(values[c]);
    keys[c] = u;
    order[c] = c;
    for (int b = 0; b < 8; b++)
      counts[b * 256 + ((u >> (8 * b)) & 255)]++;
  }
  for (int b = 0; b < 8 && n > 0; b++) {
    int *bucket = counts.data() + b * 256;
    if (bucket[(keys[0] >> (8 * b)) & 255] == n)
      continue; // every key has this byte
    int start = 0;
    for (int d = 0; d < 256; d++) {
      const int size = bucket[d];
      bucket[d] = start;
      start += size;
    }
    for (int i = 0; i < n; i++) {
      const int at = bucket[(keys[i] >> (8 * b)) & 255]++;
      keys_out[at] = keys[i];
      order_out[at] = order[i];
    }
    keys.swap(keys_out);
    std::copy(order_out.begin(), order_out.end(), order.begin());
  }
  for (int i = 1; i < n; i++)
    if (values[order[i]] == values[order[i - 1]])
      return false;
  return true;
}

// Sorts the step's cells by value into the step mixture and writes row s of
// the summary matrix.
void summarise_step(const std::vector<double> &component_values,
                    const std::vector<double> &component_weights,
                    std::vector<int> &value_order,
                    const Rcpp::NumericVector &summary_probs, int s,
                    int horizon, Rcpp::NumericVector &mixture_values,
                    Rcpp::NumericVector &mixture_weights,
                    Rcpp::NumericVector &mixture_cdf,
                    Rcpp::NumericMatrix &summary_matrix) {
  const int n = static_cast<int>(component_values.size());
  // Equal values (or NaN) leave their order to the library's sort.
  if (!radix_order_of_distinct(component_values, value_order)) {
    for (int c = 0; c < n; c++)
      value_order[c] = c;
    std::sort(value_order.begin(), value_order.end(),
              value_nan_last_order{component_values.data()});
  }

  double *values = mixture_values.begin();
  double *weights = mixture_weights.begin();
  double *cdf = mixture_cdf.begin();
  double running = 0.0, mean = 0.0;
  for (int m = 0; m < n; m++) {
    const int o = value_order[m];
    values[m] = component_values[o];
    weights[m] = component_weights[o];
    running = running + weights[m];
    cdf[m] = running;
    mean = mean + values[m] * weights[m];
  }
  cdf[n - 1] = 1.0;

  double variance = 0.0;
  for (int m = 0; m < n; m++)
    variance = variance + weights[m] * (values[m] - mean) * (values[m] - mean);

  double *summary = summary_matrix.begin();
  summary[s] = mean;
  summary[s + horizon] = values[first_reaching(cdf, n, 0.5)];
  summary[s + 2 * static_cast<R_xlen_t>(horizon)] = std::sqrt(variance);
  const double *probs = summary_probs.begin();
  for (R_xlen_t j = 0; j < summary_probs.size(); j++)
    summary[s + (3 + j) * static_cast<R_xlen_t>(horizon)] =
        mixture_quantile(values, cdf, n, probs[j]);
}

void build_cumulative_weights(const std::vector<double> &weights,
                              std::vector<double> &cumulative) {
  const std::size_t n = weights.size();
  cumulative.resize(n);
  double running = 0.0;
  for (std::size_t c = 0; c < n; c++) {
    running = running + weights[c];
    cumulative[c] = running;
  }
  cumulative[n - 1] = 1.0;
}

// One uniform draw; ancestors come out non-decreasing.
void systematic_ancestors(const std::vector<double> &cumulative, int nsim,
                          std::vector<int> &cell_ancestors) {
  const int n = static_cast<int>(cumulative.size());
  const double u0 = Rf_runif(0.0, 1.0 / static_cast<double>(nsim));
  int c = 0;
  for (int i = 0; i < nsim; i++) {
    const double t = static_cast<double>(i) / static_cast<double>(nsim) + u0;
    while (c < n - 1 && t > cumulative[c])
      c++;
    cell_ancestors[i] = c;
  }
}

// nsim uniform draws, each located by binary search.
void multinomial_ancestors(const std::vector<double> &cumulative, int nsim,
                           std::vector<int> &cell_ancestors) {
  const int n = static_cast<int>(cumulative.size());
  for (int i = 0; i < nsim; i++) {
    const double u = Rf_runif(0.0, 1.0);
    int lo = 0, hi = n;
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      if (cumulative[mid] >= u)
        hi = mid;
      else
        lo = mid + 1;
    }
    cell_ancestors[i] = lo >= n ? n - 1 : lo;
  }
}

void choose_ancestors(int resample_mode, const std::vector<double> &weights,
                      const std::vector<double> &path_class_probs, int nsim,
                      int n_anchors, std::vector<double> &cumulative,
                      std::vector<int> &cell_ancestors) {
  if (resample_mode == MODE_ANCHOR_STRATIFIED) {
    cell_ancestors =
        anchor_stratified_resample(path_class_probs, nsim, n_anchors);
    return;
  }
  build_cumulative_weights(weights, cumulative);
  if (resample_mode == MODE_SYSTEMATIC)
    systematic_ancestors(cumulative, nsim, cell_ancestors);
  else
    multinomial_ancestors(cumulative, nsim, cell_ancestors);
}

// Records step s of the ancestry and builds the next step's per-path tables.
void advance_paths(const std::vector<int> &cell_ancestors,
                   const std::vector<double> &component_values,
                   const std::vector<double> &path_class_probs,
                   const std::vector<double> &path_states, int nsim,
                   int n_anchors, int window_len, int s, int horizon,
                   std::vector<int> &step_parent, std::vector<int> &step_anchor,
                   std::vector<double> &step_value,
                   Rcpp::NumericMatrix &selected_anchor_frequency,
                   std::vector<double> &path_windows,
                   std::vector<double> &prev_class_probs,
                   std::vector<double> &prev_states,
                   std::vector<double> &next_windows,
                   std::vector<double> &dropped_values) {
  const std::size_t k = n_anchors, w = window_len;
  const std::size_t column = static_cast<std::size_t>(s) * nsim;
  double *frequency = selected_anchor_frequency.begin();
  next_windows.resize(path_windows.size());
  for (int i = 0; i < nsim; i++) {
    const int c = cell_ancestors[i];
    const int parent = c / n_anchors;
    const int anchor = c % n_anchors;
    const double v = component_values[c];
    step_parent[column + i] = parent;
    step_anchor[column + i] = anchor;
    step_value[column + i] = v;
    frequency[s + static_cast<R_xlen_t>(horizon) * anchor] += 1.0 / nsim;

    const double *old_window = path_windows.data() + parent * w;
    double *new_window = next_windows.data() + i * w;
    dropped_values[i] = old_window[0];
    std::copy(old_window + 1, old_window + w, new_window);
    new_window[w - 1] = v;
    std::copy(path_class_probs.begin() + parent * k,
              path_class_probs.begin() + (parent + 1) * k,
              prev_class_probs.begin() + i * k);
    std::copy(path_states.begin() + parent * k,
              path_states.begin() + (parent + 1) * k,
              prev_states.begin() + i * k);
  }
  path_windows.swap(next_windows);
}

// Follows every final path back through its ancestors.
void trace_back(const std::vector<int> &step_parent,
                const std::vector<int> &step_anchor,
                const std::vector<double> &step_value, int nsim, int horizon,
                Rcpp::NumericMatrix &simulations,
                Rcpp::IntegerMatrix &selected_anchor) {
  double *sims = simulations.begin();
  int *anchors = selected_anchor.begin();
  for (int l = 0; l < nsim; l++) {
    int a = l;
    for (int s = horizon - 1; s >= 0; s--) {
      const std::size_t at = static_cast<std::size_t>(s) * nsim + a;
      const std::size_t out = static_cast<std::size_t>(s) * nsim + l;
      sims[out] = step_value[at];
      anchors[out] = step_anchor[at] + 1;
      a = step_parent[at];
    }
  }
}

} // namespace

// [[Rcpp::export]]
Rcpp::List quorvane_predict_cpp(
    Rcpp::NumericVector history, int horizon, int nsim,
    Rcpp::NumericVector anchor_probs, Rcpp::NumericMatrix train_states,
    Rcpp::NumericMatrix train_residuals, Rcpp::NumericMatrix train_class_probs,
    Rcpp::NumericMatrix gate_coef, Rcpp::NumericVector state_center,
    Rcpp::NumericVector state_scale, bool relative_state, int k_neighbors,
    double state_bw, double residual_bw, double error_scale,
    double class_smoothing, int resample_mode, double rho_min, double rho_max,
    double rho_decay, bool return_components,
    Rcpp::NumericVector summary_probs) {
  Rcpp::RNGScope rng_scope;
  check_forecast_inputs(history, horizon, nsim, anchor_probs, train_states,
                        train_residuals, train_class_probs, gate_coef,
                        state_center, state_scale, error_scale, rho_min,
                        rho_max, rho_decay);

  const int window_len = static_cast<int>(history.size());
  const int n_anchors = static_cast<int>(anchor_probs.size()) + 5;
  const int n_cases = train_states.nrow();
  const int n_cells = nsim * n_anchors;
  const int n_summary = static_cast<int>(summary_probs.size());
  const double dnsim = static_cast<double>(nsim);
  const bool draw_residuals = error_scale > 0.0;

  std::vector<double> path_windows(static_cast<std::size_t>(nsim) * window_len);
  for (int p = 0; p < nsim; p++)
    std::copy(history.begin(), history.end(),
              path_windows.begin() + static_cast<std::size_t>(p) * window_len);
  std::vector<double> prev_class_probs(n_cells, 0.0);
  std::vector<double> prev_states(n_cells, 0.0);
  // Every path's sorted window, of this step and the last, so that a path
  // can update its parent's instead of sorting its own (where the sorted
  // values are unique), and the value each path's window last dropped.
  std::vector<double> sorted_before(path_windows.size()),
      sorted_now(path_windows.size()), dropped_values(nsim);
  std::vector<char> unique_before(nsim), unique_now(nsim);
  {
    std::vector<double> sorted_history;
    sort_window(history.begin(), window_len, sorted_history);
    for (int p = 0; p < nsim; p++)
      std::copy(sorted_history.begin(), sorted_history.end(),
                sorted_before.begin() + static_cast<std::size_t>(p) * window_len);
    std::fill(unique_before.begin(), unique_before.end(),
              sorted_window_is_unique(sorted_history));
  }

  Rcpp::List mixture_values_list(unwinding_alloc_vector(VECSXP, horizon)),
      mixture_weights_list(unwinding_alloc_vector(VECSXP, horizon)),
      mixture_cdf_list(unwinding_alloc_vector(VECSXP, horizon)),
      component_samples_list(unwinding_alloc_vector(VECSXP, horizon)),
      component_probabilities_list(unwinding_alloc_vector(VECSXP, horizon)),
      component_locations_list(unwinding_alloc_vector(VECSXP, horizon));
  Rcpp::NumericMatrix class_probabilities =
      zero_matrix<REALSXP>(horizon, n_anchors);
  Rcpp::NumericMatrix raw_class_probabilities =
      zero_matrix<REALSXP>(horizon, n_anchors);
  Rcpp::NumericVector adaptive_rho_mean = zero_vector(horizon);
  Rcpp::NumericMatrix selected_anchor_frequency =
      zero_matrix<REALSXP>(horizon, n_anchors);
  const std::size_t ancestry_size = static_cast<std::size_t>(nsim) * horizon;
  std::vector<int> step_parent(ancestry_size, 0), step_anchor(ancestry_size, 0);
  std::vector<double> step_value(ancestry_size, 0.0);
  Rcpp::NumericMatrix summary_matrix =
      zero_matrix<REALSXP>(horizon, 3 + n_summary);

  // Raw views of the inputs, taken here on the main thread: the workers
  // below read only these.
  const double *probs = anchor_probs.begin();
  const int n_probs = static_cast<int>(anchor_probs.size());
  const double *center = state_center.begin();
  const double *scale = state_scale.begin();
  const double *coef = gate_coef.begin();
  const int n_coef_rows = gate_coef.nrow();
  const double *states = train_states.begin();
  const double *residuals = train_residuals.begin();
  const double *class_probs = train_class_probs.begin();
  const int n_state_cols = train_states.ncol();
  const int n_neighbours = draw_residuals && n_cases > 0
                               ? std::max(std::min(k_neighbors, n_cases), 1)
                               : 0;
  const int n_running = n_anchors * n_neighbours;

  const call_settings settings = read_call_settings();
  worker_pool pool(settings.threads);
  const int n_threads = pool.size();

  // The index pays only for many searches over many rows, and must hold
  // every row, since every search covers them all.
  std::unique_ptr<state_index> index;
  if (draw_residuals && horizon > 1 && n_cases >= settings.index_min_rows)
    index.reset(new state_index(states, n_cases, n_state_cols, n_cases,
                                n_threads, settings.keep_trees, residuals,
                                class_probs));
  if (index && index->empty())
    index.reset();
  const search_plan plan{states, n_cases, n_state_cols, index.get(), 0};
  // A path's neighbours at the previous step, when the index can use them
  // as a first bound.
  const bool seeded =
      index && static_cast<double>(nsim) * n_neighbours <= SEED_TABLE_LIMIT;

  std::vector<path_work> work(n_threads);
  for (path_work &w : work)
    prepare_scratch(plan, w.search);

  std::vector<double> initial_anchor_values, initial_features,
      initial_standardized_state, initial_gate_probs, initial_neighbor_weights;
  std::vector<int> initial_neighbor_rows;
  double initial_window_scale = 0.0;
  calculate_state(history.begin(), window_len, probs, n_probs, relative_state,
                  initial_anchor_values, initial_window_scale,
                  initial_features);
  standardize_features(initial_features, center, scale,
                       initial_standardized_state);
  softmax_gate_std(initial_standardized_state, coef, n_coef_rows,
                   initial_gate_probs);
  std::vector<double> initial_running(n_running);
  if (draw_residuals) {
    find_nearest_states(plan, initial_standardized_state.data(), n_cases,
                        k_neighbors, state_bw, nullptr, 0, work[0].search,
                        initial_neighbor_rows, initial_neighbor_weights);
    running_selection_weights_all(
        initial_neighbor_rows.data(), initial_neighbor_weights.data(),
        n_neighbours, class_probs, n_cases, n_anchors, class_smoothing,
        initial_running.data());
  }

  // Per-step tables, reused across steps.
  std::vector<double> component_values(n_cells), component_weights(n_cells),
      path_class_probs(n_cells), path_states(n_cells), cumulative,
      next_windows;
  std::vector<int> value_order(n_cells), cell_ancestors(nsim);

  // Paths go in batches: the workers find every path's state, gate,
  // persistence weight, neighbours and running selection weights (no random
  // numbers), then the main thread makes the draws path by path, in order.
  // While the main thread draws one batch, the workers already work on the
  // next, in the other of two sets of batch tables. Between batches the main
  // thread looks for an interrupt.
  const int batch_paths = std::max(
      1, std::min(nsim,
                  std::min(INTERRUPT_CHECK_PERIOD * n_threads,
                           RUNNING_TABLE_LIMIT / 2 / std::max(n_running, 1))));
  const int n_batches = (nsim + batch_paths - 1) / batch_paths;
  const std::size_t k_size = static_cast<std::size_t>(n_neighbours);
  path_batch batches[2];
  for (path_batch &t : batches)
    t.allocate(batch_paths, n_anchors, n_running, seeded ? 0 : k_size);
  // Neighbour rows of every path of this step and the last when seeded,
  // else in the batch tables.
  std::vector<int> rows_now(seeded ? k_size * nsim : 0),
      rows_before(seeded ? k_size * nsim : 0);

  double *class_probs_out = class_probabilities.begin();
  double *raw_class_probs_out = raw_class_probabilities.begin();

  for (int s = 0; s < horizon; s++) {
    // 0 x 0 unless the components are returned.
    const int component_rows = return_components ? nsim : 0;
    const int component_cols = return_components ? n_anchors : 0;
    Rcpp::NumericMatrix samples =
        zero_matrix<REALSXP>(component_rows, component_cols);
    Rcpp::NumericMatrix probabilities =
        zero_matrix<REALSXP>(component_rows, component_cols);
    Rcpp::NumericMatrix locations =
        zero_matrix<REALSXP>(component_rows, component_cols);
    double *samples_out = samples.begin();
    double *probabilities_out = probabilities.begin();
    double *locations_out = locations.begin();
    double rho_sum = 0.0;
    const int *parents =
        s > 0 ? step_parent.data() + static_cast<std::size_t>(s - 1) * nsim
              : nullptr;

    // Path p's row in its batch's tables.
    auto batch_of = [&](int p) -> path_batch & {
      return batches[(p / batch_paths) % 2];
    };
    auto local_of = [&](int p) {
      return static_cast<std::size_t>(p % batch_paths);
    };
    // Path p's neighbour rows: kept for every path when seeded.
    auto rows_of = [&](int p) {
      return seeded ? rows_now.data() + k_size * p
                    : batch_of(p).rows.data() + k_size * local_of(p);
    };
    const std::function<void(int, int, int)> path_state = [&](int first,
                                                              int last,
                                                              int slot) {
      path_work &w = work[slot];
      for (int p = first; p < last; p++) {
        path_batch &t = batch_of(p);
        const std::size_t local = local_of(p);
        const std::size_t row = static_cast<std::size_t>(p) * n_anchors;
        const std::size_t at = static_cast<std::size_t>(p) * window_len;
        const double *window = path_windows.data() + at;
        const int parent = parents[p];
        bool unique =
            unique_before[parent] &&
            sorted_window_after_shift(
                sorted_before.data() +
                    static_cast<std::size_t>(parent) * window_len,
                window_len, dropped_values[p], window[window_len - 1],
                w.sorted_window);
        if (!unique) {
          sort_window(window, window_len, w.sorted_window);
          unique = sorted_window_is_unique(w.sorted_window);
        }
        std::copy(w.sorted_window.begin(), w.sorted_window.end(),
                  sorted_now.begin() + at);
        unique_now[p] = unique;
        calculate_state_sorted(window, window_len, w.sorted_window, probs,
                               n_probs, relative_state, w.anchor_values,
                               t.scale[local], w.features);
        standardize_features(w.features, center, scale, w.standardized_state);
        softmax_gate_std(w.standardized_state, coef, n_coef_rows, w.gate);
        const double rho = adaptive_persistence(
            w.standardized_state.data(), prev_states.data() + row, n_anchors,
            rho_min, rho_max, rho_decay);
        blend_class_probs(prev_class_probs.data() + row, w.gate, rho,
                          path_class_probs.data() + row);
        t.rho[local] = rho;
        std::copy(w.anchor_values.begin(), w.anchor_values.end(),
                  t.anchor_values.begin() + local * n_anchors);
        std::copy(w.gate.begin(), w.gate.end(),
                  t.gate.begin() + local * n_anchors);
        std::copy(w.standardized_state.begin(), w.standardized_state.end(),
                  path_states.begin() + row);
        if (!draw_residuals)
          continue;
        const int *seeds = nullptr;
        if (seeded)
          seeds = s == 1 ? initial_neighbor_rows.data()
                         : rows_before.data() + k_size * parents[p];
        find_nearest_states(plan, w.standardized_state.data(), n_cases,
                            k_neighbors, state_bw, seeds,
                            seeds ? n_neighbours : 0, w.search,
                            w.neighbor_rows, w.neighbor_weights);
        std::copy(w.neighbor_rows.begin(), w.neighbor_rows.end(), rows_of(p));
        running_selection_weights_all(
            w.neighbor_rows.data(), w.neighbor_weights.data(), n_neighbours,
            class_probs, n_cases, n_anchors, class_smoothing,
            t.running.data() + local * n_running);
      }
    };
    auto start_batch = [&](int b) {
      const int b0 = b * batch_paths, b1 = std::min(nsim, b0 + batch_paths);
      pool.start(b0, b1, std::max(1, (b1 - b0) / (4 * n_threads)),
                 path_state);
    };
    // Should the step be left early, the workers stop before the tables
    // they write go.
    const abandon_on_exit abandon{pool};

    if (s > 0)
      start_batch(0);
    for (int b = 0; b < n_batches; b++) {
      pool.finish();
      Rcpp::checkUserInterrupt();
      if (s > 0 && b + 1 < n_batches)
        start_batch(b + 1);
      const int b0 = b * batch_paths, b1 = std::min(nsim, b0 + batch_paths);
      const path_batch &t = batches[b % 2];

      for (int p = b0; p < b1; p++) {
        const std::size_t row = static_cast<std::size_t>(p) * n_anchors;
        const std::size_t local = local_of(p);
        // At the first step every path starts from the history's own state.
        const double *anchor_values = initial_anchor_values.data();
        const double *gate = initial_gate_probs.data();
        const int *rows = initial_neighbor_rows.data();
        const double *running = initial_running.data();
        double path_scale = initial_window_scale;
        if (s > 0) {
          anchor_values = t.anchor_values.data() + local * n_anchors;
          gate = t.gate.data() + local * n_anchors;
          rows = rows_of(p);
          running = t.running.data() + local * n_running;
          path_scale = t.scale[local];
          rho_sum += t.rho[local];
        } else {
          // No persistence weight at the first step: rho_sum stays 0.
          std::copy(initial_gate_probs.begin(), initial_gate_probs.end(),
                    path_class_probs.begin() + row);
          std::copy(initial_standardized_state.begin(),
                    initial_standardized_state.end(),
                    path_states.begin() + row);
        }
        const double *blended = path_class_probs.data() + row;

        for (int j = 0; j < n_anchors; j++) {
          raw_class_probs_out[s + static_cast<R_xlen_t>(horizon) * j] +=
              gate[j] / dnsim;
          class_probs_out[s + static_cast<R_xlen_t>(horizon) * j] +=
              blended[j] / dnsim;
        }

        for (int a = 0; a < n_anchors; a++) {
          double value = anchor_values[a];
          if (draw_residuals) {
            const double r = draw_residual(
                a, rows, running + static_cast<std::size_t>(a) * n_neighbours,
                n_neighbours, residuals, n_cases, residual_bw);
            value = (path_scale * error_scale) * r + anchor_values[a];
          }
          component_values[row + a] = value;
          component_weights[row + a] = blended[a] / dnsim;
          if (return_components) {
            const R_xlen_t at = p + static_cast<R_xlen_t>(nsim) * a;
            samples_out[at] = value;
            probabilities_out[at] = blended[a];
            locations_out[at] = anchor_values[a];
          }
        }
      }
    }
    if (seeded && s > 0)
      rows_before.swap(rows_now);

    adaptive_rho_mean.begin()[s] = rho_sum / dnsim;
    normalize_weights(component_weights);

    Rcpp::NumericVector mixture_values(
        unwinding_alloc_vector(REALSXP, n_cells)),
        mixture_weights(unwinding_alloc_vector(REALSXP, n_cells)),
        mixture_cdf(unwinding_alloc_vector(REALSXP, n_cells));
    summarise_step(component_values, component_weights, value_order,
                   summary_probs, s, horizon, mixture_values, mixture_weights,
                   mixture_cdf, summary_matrix);
    mixture_values_list[s] = mixture_values;
    mixture_weights_list[s] = mixture_weights;
    mixture_cdf_list[s] = mixture_cdf;
    if (return_components) {
      component_samples_list[s] = samples;
      component_probabilities_list[s] = probabilities;
      component_locations_list[s] = locations;
    }

    choose_ancestors(resample_mode, component_weights, path_class_probs, nsim,
                     n_anchors, cumulative, cell_ancestors);
    advance_paths(cell_ancestors, component_values, path_class_probs,
                  path_states, nsim, n_anchors, window_len, s, horizon,
                  step_parent, step_anchor, step_value,
                  selected_anchor_frequency, path_windows, prev_class_probs,
                  prev_states, next_windows, dropped_values);
    if (s > 0) {
      sorted_before.swap(sorted_now);
      unique_before.swap(unique_now);
    }
  }

  Rcpp::NumericMatrix simulations = zero_matrix<REALSXP>(nsim, horizon);
  Rcpp::IntegerMatrix selected_anchor = zero_matrix<INTSXP>(nsim, horizon);
  trace_back(step_parent, step_anchor, step_value, nsim, horizon, simulations,
             selected_anchor);

  SEXP no_components = R_NilValue;
  const SEXP elements[N_RESULTS] = {
      simulations,
      selected_anchor,
      selected_anchor_frequency,
      class_probabilities,
      raw_class_probabilities,
      adaptive_rho_mean,
      mixture_values_list,
      mixture_weights_list,
      mixture_cdf_list,
      summary_matrix,
      return_components ? SEXP(component_samples_list) : no_components,
      return_components ? SEXP(component_probabilities_list) : no_components,
      return_components ? SEXP(component_locations_list) : no_components};
  Rcpp::List result(result_list(elements));
  if (settings.search_counts)
    attach_search_counts(result, work, index && index->reused_layout());
  return result;
}
