// One-step component densities of the neighbour model on its own training set.
#include "quorvane.h"
#include "state_index.h"
#include "worker_pool.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

const double NORMAL_DENSITY_FACTOR = 0.3989422804014327;

double floored_density(double d) {
  if (!is_finite(d) || d < WEIGHT_FLOOR)
    return WEIGHT_FLOOR;
  return d;
}

double case_scale_or_one(double scale) {
  return (is_finite(scale) && scale > 0.0) ? scale : 1.0;
}

void check_density_inputs(const Rcpp::NumericMatrix &train_states,
                          const Rcpp::NumericMatrix &train_residuals,
                          const Rcpp::NumericMatrix &train_class_probs,
                          const Rcpp::NumericVector &train_scales,
                          int k_neighbors, double state_bw, double residual_bw,
                          double error_scale, double score_floor_bw,
                          int first_row) {
  const int n_cases = train_states.nrow();
  const int n_anchors = train_states.ncol();
  if (train_residuals.nrow() != n_cases || train_residuals.ncol() != n_anchors ||
      train_class_probs.nrow() != n_cases ||
      train_class_probs.ncol() != n_anchors || train_scales.size() != n_cases)
    Rcpp::stop("Training matrices have incompatible dimensions.");
  if (k_neighbors < 1)
    Rcpp::stop("k_neighbors must be >= 1.");
  if (!R_finite(state_bw) || state_bw <= 0.0)
    Rcpp::stop("state_bw must be > 0.");
  if (!R_finite(residual_bw) || residual_bw <= 0.0)
    Rcpp::stop("residual_bw must be > 0.");
  if (!R_finite(error_scale) || error_scale < 0.0 || error_scale > 1.0)
    Rcpp::stop("error_scale must lie in [0,1].");
  if (!R_finite(score_floor_bw) || score_floor_bw <= 0.0)
    Rcpp::stop("score_floor_bw must be > 0.");
  if (first_row < 0)
    Rcpp::stop("first_row must be >= 0.");
}

// Normal density of each residual of case i with sd score_floor_bw.
void plain_normal_row(const double *residuals, int n_cases, int n_anchors,
                      int i, double score_floor_bw, double case_scale,
                      double *densities) {
  const double sigma = case_scale_or_one(case_scale);
  for (int j = 0; j < n_anchors; j++) {
    const R_xlen_t at = i + static_cast<R_xlen_t>(n_cases) * j;
    const double z = residuals[at] / score_floor_bw;
    const double d = NORMAL_DENSITY_FACTOR * std::exp((z * -0.5) * z) /
                     score_floor_bw / sigma;
    densities[at] = floored_density(d);
  }
}

// Kernel mixture over the neighbours of case i for anchor j.
double neighbour_mixture_density(const double *residuals,
                                 const double *class_probs, int n_cases,
                                 int n_anchors, int i, int j,
                                 const std::vector<int> &neighbor_rows,
                                 const std::vector<double> &neighbor_weights,
                                 double error_scale, double kernel_scale,
                                 double class_smoothing, double case_scale) {
  if (neighbor_rows.empty())
    return WEIGHT_FLOOR;
  const R_xlen_t column = static_cast<R_xlen_t>(n_cases) * j;
  const double own_residual = residuals[column + i];
  double sum = 0.0, total = 0.0;
  for (std::size_t k = 0; k < neighbor_rows.size(); k++) {
    const int q = neighbor_rows[k];
    double p = class_probs[column + q];
    if (!is_finite(p) || p < 0.0)
      p = 0.0;
    const double m =
        ((1.0 - class_smoothing) * p +
         class_smoothing / static_cast<double>(n_anchors)) *
        neighbor_weights[k];
    if (!is_finite(m) || m <= 0.0)
      continue;
    const double z =
        (own_residual - residuals[column + q] * error_scale) / kernel_scale;
    sum += m;
    total += std::exp((-0.5 * z) * z) * NORMAL_DENSITY_FACTOR / kernel_scale * m;
  }
  if (!is_finite(sum) || sum <= 0.0)
    return WEIGHT_FLOOR;
  total = total / sum;
  if (is_finite(case_scale) && case_scale > 0.0)
    total = total / case_scale;
  return floored_density(total);
}

// One thread's work vectors for the rows it evaluates.
struct row_work {
  std::vector<double> query, neighbor_weights;
  std::vector<int> neighbor_rows, seeds;
  search_scratch search;
};

} // namespace

// [[Rcpp::export]]
Rcpp::NumericMatrix quorvane_component_density_cpp(
    Rcpp::NumericMatrix train_states, Rcpp::NumericMatrix train_residuals,
    Rcpp::NumericMatrix train_class_probs, Rcpp::NumericVector train_scales,
    int k_neighbors, double state_bw, double residual_bw, double error_scale,
    double score_floor_bw, double class_smoothing, int first_row) {
  check_density_inputs(train_states, train_residuals, train_class_probs,
                       train_scales, k_neighbors, state_bw, residual_bw,
                       error_scale, score_floor_bw, first_row);
  const int n_cases = train_states.nrow();
  const int n_anchors = train_states.ncol();

  Rcpp::NumericMatrix densities(
      unwinding_alloc_matrix(REALSXP, n_cases, n_anchors));
  std::fill(densities.begin(), densities.end(), R_NaReal);
  double *out = densities.begin();
  const double *residuals = train_residuals.begin();
  const double *class_probs = train_class_probs.begin();
  const double *states = train_states.begin();
  const double *scales = train_scales.begin();

  if (error_scale <= 0.0) {
    for (int i = first_row; i < n_cases; i++)
      plain_normal_row(residuals, n_cases, n_anchors, i, score_floor_bw,
                       scales[i], out);
    return densities;
  }

  const double kernel_scale = score_floor_bw > residual_bw * error_scale
                                  ? score_floor_bw
                                  : residual_bw * error_scale;

  const call_settings settings = read_call_settings();
  worker_pool pool(settings.threads);
  const int n_threads = pool.size();
  // Row i searches rows 0 .. i - 1 only: the index holds the leading rows
  // it can, and answers rows with enough candidates before them that its
  // rows beyond i (skipped, but still inside its boxes) cost little.
  std::unique_ptr<state_index> index;
  if (n_cases >= settings.index_min_rows)
    index.reset(new state_index(states, n_cases, n_anchors,
                                settings.index_min_rows, n_threads,
                                settings.keep_trees, residuals, class_probs));
  if (index && index->empty())
    index.reset();
  const search_plan plan{
      states, n_cases, n_anchors, index.get(),
      index ? std::max(settings.index_min_rows, index->indexed_rows() / 8) : 0};

  std::vector<row_work> work(n_threads);
  for (row_work &w : work) {
    w.query.resize(n_anchors);
    prepare_scratch(plan, w.search);
  }

  // Rows are independent and draw nothing, so the workers take them in
  // pieces and write their densities in place. A piece starts from the
  // neighbours of the row before it, once it has them, as a first bound.
  auto evaluate_rows = [&](int first, int last, int slot) {
    row_work &w = work[slot];
    for (int i = first; i < last; i++) {
      for (int j = 0; j < n_anchors; j++)
        w.query[j] = states[i + static_cast<R_xlen_t>(n_cases) * j];
      const bool seeded = i > first && !w.neighbor_rows.empty();
      w.seeds.assign(w.neighbor_rows.begin(), w.neighbor_rows.end());
      find_nearest_states(plan, w.query.data(), i, k_neighbors, state_bw,
                          seeded ? w.seeds.data() : nullptr,
                          seeded ? static_cast<int>(w.seeds.size()) : 0,
                          w.search, w.neighbor_rows, w.neighbor_weights);
      for (int j = 0; j < n_anchors; j++)
        out[i + static_cast<R_xlen_t>(n_cases) * j] = neighbour_mixture_density(
            residuals, class_probs, n_cases, n_anchors, i, j, w.neighbor_rows,
            w.neighbor_weights, error_scale, kernel_scale, class_smoothing,
            scales[i]);
    }
  };
  const int batch_rows = INTERRUPT_CHECK_PERIOD * n_threads;
  for (int b0 = first_row; b0 < n_cases; b0 += batch_rows) {
    Rcpp::checkUserInterrupt();
    const int b1 = b0 + std::min(batch_rows, n_cases - b0);
    pool.run(b0, b1, std::max(16, (b1 - b0) / (4 * n_threads)),
             evaluate_rows);
  }
  if (settings.search_counts)
    attach_search_counts(densities, work, index && index->reused_layout());
  return densities;
}
