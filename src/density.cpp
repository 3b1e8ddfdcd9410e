// The component densities, row by row; rows are independent and draw
// nothing, so the workers share them.
#include "density.h"
#include "residual_draw.h"
#include "state_index.h"
#include "worker_pool.h"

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

// Normal density of each residual of case i with sd score_floor_bw.
void plain_normal_row(const double *residuals, int n_cases, int n_anchors,
                      int i, double score_floor_bw, double case_scale,
                      double *densities) {
  const double sigma = case_scale_or_one(case_scale);
  for (int j = 0; j < n_anchors; j++) {
    const std::ptrdiff_t at = i + static_cast<std::ptrdiff_t>(n_cases) * j;
    const double z = residuals[at] / score_floor_bw;
    const double d = NORMAL_DENSITY_FACTOR * std::exp((z * -0.5) * z) /
                     score_floor_bw / sigma;
    densities[at] = floored_density(d);
  }
}

// Kernel mixture over the neighbours of case i for anchor j, each weighted
// as the forecast's residual draw weighs it. Kept out of the row loop:
// inlined there, it left the loop's values in the registers that its exp
// calls clobber, to be saved and restored around every call.
QUORVANE_NOINLINE
double neighbour_mixture_density(const density_inputs &in, int i, int j,
                                 const std::vector<int> &neighbor_rows,
                                 const std::vector<double> &neighbor_weights,
                                 double kernel_scale) {
  if (neighbor_rows.empty())
    return WEIGHT_FLOOR;
  const std::ptrdiff_t column = static_cast<std::ptrdiff_t>(in.n_cases) * j;
  const double *residuals = in.train_residuals + column;
  const double *class_probs = in.train_class_probs + column;
  const double own_residual = residuals[i];
  // Settings in locals: exp may set errno, an int the compiler cannot tell
  // apart from n_anchors, which would be read (and the smoothing's division
  // made) anew for every neighbour.
  const double class_smoothing = in.class_smoothing;
  const double error_scale = in.error_scale;
  const int n_anchors = in.n_anchors;
  double sum = 0.0, total = 0.0;
  for (std::size_t k = 0; k < neighbor_rows.size(); k++) {
    const int q = neighbor_rows[k];
    const double m =
        smoothed_class_prob(class_probs[q], class_smoothing, n_anchors) *
        neighbor_weights[k];
    if (!is_finite(m) || m <= 0.0)
      continue;
    const double z = (own_residual - residuals[q] * error_scale) / kernel_scale;
    sum += m;
    total +=
        std::exp((-0.5 * z) * z) * NORMAL_DENSITY_FACTOR / kernel_scale * m;
  }
  if (!is_finite(sum) || sum <= 0.0)
    return WEIGHT_FLOOR;
  total = total / sum;
  const double case_scale = in.train_scales[i];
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

// Row i searches rows 0 .. i - 1 only: the index holds the leading rows
// it can, and answers rows with enough candidates before them that its
// rows beyond i (skipped, but still inside its boxes) cost little.
std::unique_ptr<state_index> density_index(const density_inputs &in,
                                           const run_settings &run,
                                           int n_threads) {
  std::unique_ptr<state_index> index;
  if (in.n_cases >= run.index_min_rows)
    index.reset(new state_index(in.train_states, in.n_cases, in.n_anchors,
                                run.index_min_rows, n_threads, run.keep_trees,
                                in.train_residuals, in.train_class_probs));
  if (index && index->empty())
    index.reset();
  return index;
}

// Rows first .. last - 1. A piece starts from the neighbours of the row
// before it, once it has them, as a first bound.
void evaluate_rows(const density_inputs &in, const search_plan &plan,
                   double kernel_scale, int first, int last, row_work &w,
                   double *densities) {
  const std::ptrdiff_t n = in.n_cases;
  for (int i = first; i < last; i++) {
    for (int j = 0; j < in.n_anchors; j++)
      w.query[j] = in.train_states[i + n * j];
    const bool seeded = i > first && !w.neighbor_rows.empty();
    w.seeds.assign(w.neighbor_rows.begin(), w.neighbor_rows.end());
    find_nearest_states(plan, w.query.data(), i, in.k_neighbors, in.state_bw,
                        seeded ? w.seeds.data() : nullptr,
                        seeded ? static_cast<int>(w.seeds.size()) : 0, w.search,
                        w.neighbor_rows, w.neighbor_weights);
    for (int j = 0; j < in.n_anchors; j++)
      densities[i + n * j] = neighbour_mixture_density(
          in, i, j, w.neighbor_rows, w.neighbor_weights, kernel_scale);
  }
}

} // namespace

void plain_normal_densities(const density_inputs &in, double *densities) {
  for (int i = in.first_row; i < in.n_cases; i++)
    plain_normal_row(in.train_residuals, in.n_cases, in.n_anchors, i,
                     in.score_floor_bw, in.train_scales[i], densities);
}

search_totals neighbour_mixture_densities(const density_inputs &in,
                                          const run_settings &run,
                                          const host_calls &host,
                                          double *densities) {
  const double kernel_scale =
      in.score_floor_bw > in.residual_bw * in.error_scale
          ? in.score_floor_bw
          : in.residual_bw * in.error_scale;
  worker_pool pool(run.threads);
  const int n_threads = pool.size();
  const std::unique_ptr<state_index> index = density_index(in, run, n_threads);
  const search_plan plan{
      in.train_states, in.n_cases, in.n_anchors, index.get(),
      index ? std::max(run.index_min_rows, index->indexed_rows() / 8) : 0};

  std::vector<row_work> work(n_threads);
  for (row_work &w : work) {
    w.query.resize(in.n_anchors);
    prepare_scratch(plan, w.search);
  }
  const std::function<void(int, int, int)> task = [&](int first, int last,
                                                      int slot) {
    evaluate_rows(in, plan, kernel_scale, first, last, work[slot], densities);
  };
  const int batch_rows = INTERRUPT_CHECK_PERIOD * n_threads;
  for (int b0 = in.first_row; b0 < in.n_cases; b0 += batch_rows) {
    host.check_interrupt();
    const int b1 = b0 + std::min(batch_rows, in.n_cases - b0);
    pool.run(b0, b1, std::max(16, (b1 - b0) / (4 * n_threads)), task);
  }
  search_totals totals;
  count_searches(work, totals);
  totals.reused_tree = index && index->reused_layout();
  return totals;
}
