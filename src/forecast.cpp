// The forecaster's steps, each in phases: find every path's state and
// neighbours (workers, no random numbers), draw the candidates (main thread,
// in path order), summarise the step, choose the ancestors and advance the
// paths.
#include "forecast.h"
#include "mixture.h"
#include "resampling.h"
#include "residual_draw.h"
#include "state_index.h"
#include "window_state.h"
#include "worker_pool.h"

namespace {

// Beyond these sizes (in entries) the tables of neighbour rows kept for the
// next step are not worth their memory, and the batches of paths shrink so
// that their running selection weights (both batch tables together) stay
// within bounds.
const double SEED_TABLE_LIMIT = 4194304.0;
const int RUNNING_TABLE_LIMIT = 1048576;

// Sizes fixed for the call.
struct forecast_sizes {
  int nsim, horizon, window_len, n_anchors, n_cases, n_cells;
  int n_neighbours; // rows per search; 0 without residual draws
  int n_running;    // running selection weights per path
  double dnsim;
  bool draw_residuals;
};

forecast_sizes sizes_of(const neighbour_model &model,
                        const forecast_settings &settings, int window_len) {
  forecast_sizes z;
  z.nsim = settings.nsim;
  z.horizon = settings.horizon;
  z.window_len = window_len;
  z.n_anchors = model.n_probs + 5;
  z.n_cases = model.n_cases;
  z.n_cells = z.nsim * z.n_anchors;
  z.draw_residuals = settings.error_scale > 0.0;
  z.n_neighbours = z.draw_residuals && z.n_cases > 0
                       ? std::max(std::min(settings.k_neighbors, z.n_cases), 1)
                       : 0;
  z.n_running = z.n_anchors * z.n_neighbours;
  z.dnsim = static_cast<double>(z.nsim);
  return z;
}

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

// The history's own state, from which every path starts.
struct start_state {
  std::vector<double> anchor_values, features, standardized_state, gate_probs,
      neighbor_weights, running;
  std::vector<int> neighbor_rows;
  double window_scale = 0.0;
};

// Every path's state, carried from one step to the next; row p of each
// table at p times its row length.
struct path_population {
  std::vector<double> windows, next_windows; // window_len per path
  // Class probabilities and standardised state of the step before.
  std::vector<double> prev_class_probs, prev_states;
  // Every path's sorted window, of this step and the last, so that a path
  // can update its parent's instead of sorting its own (where the sorted
  // values are unique), and the value each path's window last dropped.
  std::vector<double> sorted_before, sorted_now, dropped_values;
  std::vector<char> unique_before, unique_now;
  // Neighbour rows of every path of this step and the last when searches
  // are seeded, else in the batch tables.
  std::vector<int> rows_now, rows_before;
};

// The tables of one step in cell order (path * K + anchor), reused from
// step to step.
struct step_cells {
  std::vector<double> values, weights, class_probs, states, cumulative;
  std::vector<int> value_order, ancestors;
  double rho_sum = 0.0;
  component_arrays components{}; // when they are returned
};

// Everything one forecast call works with, handed to its phases.
struct forecaster {
  const double *history;
  const neighbour_model &model;
  const forecast_settings &settings;
  const host_calls &host;
  forecast_outputs &out;
  const forecast_sizes size;
  worker_pool pool;
  std::unique_ptr<state_index> index;
  search_plan plan;
  bool seeded; // each search starts from its parent's neighbours
  std::vector<path_work> work;
  start_state start;
  path_population paths;
  step_cells cells;
  ancestry chosen;
  int batch_paths, n_batches;
  path_batch batches[2];

  forecaster(const double *history_, int window_len,
             const neighbour_model &model_, const forecast_settings &settings_,
             const run_settings &run, const host_calls &host_,
             forecast_outputs &out_)
      : history(history_), model(model_), settings(settings_), host(host_),
        out(out_), size(sizes_of(model_, settings_, window_len)),
        pool(run.threads), chosen(settings_.nsim, settings_.horizon) {}
};

// Should a step be left early, the workers stop before the tables they
// write go.
struct abandon_on_exit {
  worker_pool &pool;
  ~abandon_on_exit() { pool.abandon(); }
};

// Every path starts from a copy of the history, sorted once.
void start_population(forecaster &f) {
  const forecast_sizes &z = f.size;
  path_population &pp = f.paths;
  const std::size_t table = static_cast<std::size_t>(z.nsim) * z.window_len;
  pp.windows.resize(table);
  for (int p = 0; p < z.nsim; p++)
    std::copy(f.history, f.history + z.window_len,
              pp.windows.begin() + static_cast<std::size_t>(p) * z.window_len);
  pp.prev_class_probs.assign(z.n_cells, 0.0);
  pp.prev_states.assign(z.n_cells, 0.0);
  pp.sorted_before.resize(table);
  pp.sorted_now.resize(table);
  pp.dropped_values.resize(z.nsim);
  pp.unique_before.resize(z.nsim);
  pp.unique_now.resize(z.nsim);
  std::vector<double> sorted_history;
  sort_window(f.history, z.window_len, sorted_history);
  for (int p = 0; p < z.nsim; p++)
    std::copy(sorted_history.begin(), sorted_history.end(),
              pp.sorted_before.begin() +
                  static_cast<std::size_t>(p) * z.window_len);
  std::fill(pp.unique_before.begin(), pp.unique_before.end(),
            sorted_window_is_unique(sorted_history));
}

// The index pays only for many searches over many rows, and must hold
// every row, since every search covers them all.
void plan_searches(forecaster &f, const run_settings &run) {
  const forecast_sizes &z = f.size;
  const neighbour_model &m = f.model;
  if (z.draw_residuals && z.horizon > 1 && z.n_cases >= run.index_min_rows)
    f.index.reset(new state_index(m.train_states, z.n_cases, z.n_anchors,
                                  z.n_cases, f.pool.size(), run.keep_trees,
                                  m.train_residuals, m.train_class_probs));
  if (f.index && f.index->empty())
    f.index.reset();
  f.plan =
      search_plan{m.train_states, z.n_cases, z.n_anchors, f.index.get(), 0};
  // A path's neighbours at the previous step, when the index can use them
  // as a first bound.
  f.seeded = f.index &&
             static_cast<double>(z.nsim) * z.n_neighbours <= SEED_TABLE_LIMIT;
  f.work.resize(f.pool.size());
  for (path_work &w : f.work)
    prepare_scratch(f.plan, w.search);
}

void find_start_state(forecaster &f) {
  const forecast_sizes &z = f.size;
  const neighbour_model &m = f.model;
  start_state &h = f.start;
  calculate_state(f.history, z.window_len, m.anchor_probs, m.n_probs,
                  f.settings.relative_state, h.anchor_values, h.window_scale,
                  h.features);
  standardize_features(h.features, m.state_center, m.state_scale,
                       h.standardized_state);
  softmax_gate_std(h.standardized_state, m.gate_coef, z.n_anchors + 1,
                   h.gate_probs);
  h.running.resize(z.n_running);
  if (!z.draw_residuals)
    return;
  find_nearest_states(f.plan, h.standardized_state.data(), z.n_cases,
                      f.settings.k_neighbors, f.settings.state_bw, nullptr, 0,
                      f.work[0].search, h.neighbor_rows, h.neighbor_weights);
  running_selection_weights_all(h.neighbor_rows.data(),
                                h.neighbor_weights.data(), z.n_neighbours,
                                m.train_class_probs, z.n_cases, z.n_anchors,
                                f.settings.class_smoothing, h.running.data());
}

// Paths go in batches small enough for the workers to share and for the
// main thread to look for an interrupt between them.
void plan_batches(forecaster &f) {
  const forecast_sizes &z = f.size;
  f.batch_paths = std::max(
      1, std::min(z.nsim, std::min(INTERRUPT_CHECK_PERIOD * f.pool.size(),
                                   RUNNING_TABLE_LIMIT / 2 /
                                       std::max(z.n_running, 1))));
  f.n_batches = (z.nsim + f.batch_paths - 1) / f.batch_paths;
  const std::size_t k = static_cast<std::size_t>(z.n_neighbours);
  for (path_batch &t : f.batches)
    t.allocate(f.batch_paths, z.n_anchors, z.n_running, f.seeded ? 0 : k);
  if (f.seeded) {
    f.paths.rows_now.resize(k * z.nsim);
    f.paths.rows_before.resize(k * z.nsim);
  }
}

void size_step_tables(forecaster &f) {
  const forecast_sizes &z = f.size;
  step_cells &c = f.cells;
  c.values.resize(z.n_cells);
  c.weights.resize(z.n_cells);
  c.class_probs.resize(z.n_cells);
  c.states.resize(z.n_cells);
  c.value_order.resize(z.n_cells);
  c.ancestors.resize(z.nsim);
}

// The class-probability means are sums over the paths.
void clear_accumulators(const forecaster &f) {
  const std::size_t n =
      static_cast<std::size_t>(f.size.horizon) * f.size.n_anchors;
  std::fill_n(f.out.selected_anchor_frequency, n, 0.0);
  std::fill_n(f.out.class_probabilities, n, 0.0);
  std::fill_n(f.out.raw_class_probabilities, n, 0.0);
}

// Path p's batch tables and its row in them.
path_batch &batch_of(forecaster &f, int p) {
  return f.batches[(p / f.batch_paths) % 2];
}
std::size_t local_of(const forecaster &f, int p) {
  return static_cast<std::size_t>(p % f.batch_paths);
}
// Path p's neighbour rows: kept for every path when seeded.
int *rows_of(forecaster &f, int p) {
  const std::size_t k = static_cast<std::size_t>(f.size.n_neighbours);
  return f.seeded ? f.paths.rows_now.data() + k * p
                  : batch_of(f, p).rows.data() + k * local_of(f, p);
}
// The path that path p continues, chosen at step s - 1.
int parent_of(const forecaster &f, int s, int p) {
  return f.chosen.parent[f.chosen.at(s - 1, p)];
}

// Path p's window sorted into w.sorted_window, and kept for the next step:
// from the parent's sorted window, changed by the value dropped and the
// value added, where its values are unique; else by a sort.
void sort_path_window(forecaster &f, int s, int p, path_work &w) {
  path_population &pp = f.paths;
  const int n = f.size.window_len;
  const std::size_t at = static_cast<std::size_t>(p) * n;
  const double *window = pp.windows.data() + at;
  const int parent = parent_of(f, s, p);
  bool unique =
      pp.unique_before[parent] &&
      sorted_window_after_shift(
          pp.sorted_before.data() + static_cast<std::size_t>(parent) * n, n,
          pp.dropped_values[p], window[n - 1], w.sorted_window);
  if (!unique) {
    sort_window(window, n, w.sorted_window);
    unique = sorted_window_is_unique(w.sorted_window);
  }
  std::copy(w.sorted_window.begin(), w.sorted_window.end(),
            pp.sorted_now.begin() + at);
  pp.unique_now[p] = unique;
}

// Path p's anchors, scale, gate, persistence weight and blended class
// probabilities at step s > 0.
void find_path_state(forecaster &f, int s, int p, path_work &w) {
  const forecast_sizes &z = f.size;
  const neighbour_model &m = f.model;
  const forecast_settings &set = f.settings;
  path_batch &t = batch_of(f, p);
  const std::size_t local = local_of(f, p);
  const std::size_t row = static_cast<std::size_t>(p) * z.n_anchors;
  sort_path_window(f, s, p, w);
  calculate_state_sorted(
      f.paths.windows.data() + static_cast<std::size_t>(p) * z.window_len,
      z.window_len, w.sorted_window, m.anchor_probs, m.n_probs,
      set.relative_state, w.anchor_values, t.scale[local], w.features);
  standardize_features(w.features, m.state_center, m.state_scale,
                       w.standardized_state);
  softmax_gate_std(w.standardized_state, m.gate_coef, z.n_anchors + 1, w.gate);
  const double rho = adaptive_persistence(
      w.standardized_state.data(), f.paths.prev_states.data() + row,
      z.n_anchors, set.rho_min, set.rho_max, set.rho_decay);
  blend_class_probs(f.paths.prev_class_probs.data() + row, w.gate, rho,
                    f.cells.class_probs.data() + row);
  t.rho[local] = rho;
  std::copy(w.anchor_values.begin(), w.anchor_values.end(),
            t.anchor_values.begin() + local * z.n_anchors);
  std::copy(w.gate.begin(), w.gate.end(), t.gate.begin() + local * z.n_anchors);
  std::copy(w.standardized_state.begin(), w.standardized_state.end(),
            f.cells.states.begin() + row);
}

// Path p's nearest training states at step s > 0 and their running
// selection weights for every anchor.
void find_path_neighbours(forecaster &f, int s, int p, path_work &w) {
  const forecast_sizes &z = f.size;
  const std::size_t k = static_cast<std::size_t>(z.n_neighbours);
  const int *seeds = nullptr;
  if (f.seeded)
    seeds = s == 1 ? f.start.neighbor_rows.data()
                   : f.paths.rows_before.data() + k * parent_of(f, s, p);
  find_nearest_states(f.plan, w.standardized_state.data(), z.n_cases,
                      f.settings.k_neighbors, f.settings.state_bw, seeds,
                      seeds ? z.n_neighbours : 0, w.search, w.neighbor_rows,
                      w.neighbor_weights);
  std::copy(w.neighbor_rows.begin(), w.neighbor_rows.end(), rows_of(f, p));
  running_selection_weights_all(
      w.neighbor_rows.data(), w.neighbor_weights.data(), z.n_neighbours,
      f.model.train_class_probs, z.n_cases, z.n_anchors,
      f.settings.class_smoothing,
      batch_of(f, p).running.data() + local_of(f, p) * z.n_running);
}

// Phase 1, on the workers: what paths first .. last - 1 need for their
// draws at step s > 0. No random numbers.
void find_states(forecaster &f, int s, int first, int last, path_work &w) {
  for (int p = first; p < last; p++) {
    find_path_state(f, s, p, w);
    if (f.size.draw_residuals)
      find_path_neighbours(f, s, p, w);
  }
}

// What the draws of one path read.
struct path_found {
  const double *anchor_values, *gate, *running;
  const int *rows;
  double scale;
};

// At the first step every path starts from the history's own state, and
// has no persistence weight (rho_sum stays 0).
path_found found_for(forecaster &f, int s, int p) {
  const forecast_sizes &z = f.size;
  const std::size_t row = static_cast<std::size_t>(p) * z.n_anchors;
  if (s == 0) {
    const start_state &h = f.start;
    std::copy(h.gate_probs.begin(), h.gate_probs.end(),
              f.cells.class_probs.begin() + row);
    std::copy(h.standardized_state.begin(), h.standardized_state.end(),
              f.cells.states.begin() + row);
    return path_found{h.anchor_values.data(), h.gate_probs.data(),
                      h.running.data(), h.neighbor_rows.data(), h.window_scale};
  }
  const path_batch &t = batch_of(f, p);
  const std::size_t local = local_of(f, p);
  f.cells.rho_sum += t.rho[local];
  return path_found{t.anchor_values.data() + local * z.n_anchors,
                    t.gate.data() + local * z.n_anchors,
                    t.running.data() + local * z.n_running, rows_of(f, p),
                    t.scale[local]};
}

// Path p's share of the step's mean class probabilities.
void add_class_means(forecaster &f, int s, const double *gate,
                     const double *blended) {
  const std::ptrdiff_t horizon = f.size.horizon;
  for (int j = 0; j < f.size.n_anchors; j++) {
    f.out.raw_class_probabilities[s + horizon * j] += gate[j] / f.size.dnsim;
    f.out.class_probabilities[s + horizon * j] += blended[j] / f.size.dnsim;
  }
}

// Path p's candidate value and weight per anchor; one residual draw each.
void draw_path_cells(forecaster &f, int s, int p, const path_found &found,
                     const double *blended) {
  const forecast_sizes &z = f.size;
  const forecast_settings &set = f.settings;
  const std::size_t row = static_cast<std::size_t>(p) * z.n_anchors;
  const bool components = f.settings.return_components;
  const component_arrays &out = f.cells.components;
  for (int a = 0; a < z.n_anchors; a++) {
    double value = found.anchor_values[a];
    if (z.draw_residuals) {
      const double r = draw_residual(
          a, found.rows,
          found.running + static_cast<std::size_t>(a) * z.n_neighbours,
          z.n_neighbours, f.model.train_residuals, z.n_cases, set.residual_bw,
          f.host);
      value = (found.scale * set.error_scale) * r + found.anchor_values[a];
    }
    f.cells.values[row + a] = value;
    f.cells.weights[row + a] = blended[a] / z.dnsim;
    if (components) {
      const std::ptrdiff_t at = p + static_cast<std::ptrdiff_t>(z.nsim) * a;
      out.samples[at] = value;
      out.probabilities[at] = blended[a];
      out.locations[at] = found.anchor_values[a];
    }
  }
}

// Phase 2, on the main thread: the candidates of paths first .. last - 1,
// drawn in path order.
void draw_candidates(forecaster &f, int s, int first, int last) {
  for (int p = first; p < last; p++) {
    const path_found found = found_for(f, s, p);
    const double *blended = f.cells.class_probs.data() +
                            static_cast<std::size_t>(p) * f.size.n_anchors;
    add_class_means(f, s, found.gate, blended);
    draw_path_cells(f, s, p, found, blended);
  }
}

// Phases 1 and 2 over the batches of step s: while the main thread draws
// one batch, the workers already find the next, in the other set of batch
// tables. At the first step the paths only copy the history's state.
void find_and_draw(forecaster &f, int s) {
  const std::function<void(int, int, int)> task = [&f, s](int first, int last,
                                                          int slot) {
    find_states(f, s, first, last, f.work[slot]);
  };
  const int n_threads = f.pool.size();
  auto start_batch = [&](int b) {
    const int b0 = b * f.batch_paths;
    const int b1 = std::min(f.size.nsim, b0 + f.batch_paths);
    f.pool.start(b0, b1, std::max(1, (b1 - b0) / (4 * n_threads)), task);
  };
  const abandon_on_exit abandon{f.pool};
  f.cells.rho_sum = 0.0;
  if (f.settings.return_components)
    f.cells.components = f.out.sink->step_components(s);
  if (s > 0)
    start_batch(0);
  for (int b = 0; b < f.n_batches; b++) {
    f.pool.finish();
    f.host.check_interrupt();
    if (s > 0 && b + 1 < f.n_batches)
      start_batch(b + 1);
    const int b0 = b * f.batch_paths;
    draw_candidates(f, s, b0, std::min(f.size.nsim, b0 + f.batch_paths));
  }
  if (f.seeded && s > 0)
    f.paths.rows_before.swap(f.paths.rows_now);
}

// Phase 3: the step's mean persistence weight, normalised cell weights,
// mixture and summary row.
void summarise(forecaster &f, int s) {
  step_cells &c = f.cells;
  f.out.adaptive_rho_mean[s] = c.rho_sum / f.size.dnsim;
  normalize_weights(c.weights);
  const mixture_arrays mixture = f.out.sink->step_mixture(s);
  summarise_step(c.values, c.weights, c.value_order, f.settings.summary_probs,
                 f.settings.n_summary, mixture.values, mixture.weights,
                 mixture.cdf,
                 summary_row{f.out.summary_matrix + s, f.size.horizon});
}

// Phase 4 follows the chosen cells: records step s of the ancestry and
// builds every new path from its parent's window, class probabilities and
// state.
void advance_paths(forecaster &f, int s) {
  const forecast_sizes &z = f.size;
  const step_cells &c = f.cells;
  path_population &pp = f.paths;
  const std::size_t k = z.n_anchors, w = z.window_len;
  double *frequency = f.out.selected_anchor_frequency;
  pp.next_windows.resize(pp.windows.size());
  for (int i = 0; i < z.nsim; i++) {
    const int cell = c.ancestors[i];
    const int parent = cell / z.n_anchors;
    const int anchor = cell % z.n_anchors;
    const double v = c.values[cell];
    const std::size_t at = f.chosen.at(s, i);
    f.chosen.parent[at] = parent;
    f.chosen.anchor[at] = anchor;
    f.chosen.value[at] = v;
    frequency[s + static_cast<std::ptrdiff_t>(z.horizon) * anchor] +=
        1.0 / z.nsim;

    const double *old_window = pp.windows.data() + parent * w;
    double *new_window = pp.next_windows.data() + i * w;
    pp.dropped_values[i] = old_window[0];
    std::copy(old_window + 1, old_window + w, new_window);
    new_window[w - 1] = v;
    std::copy(c.class_probs.begin() + parent * k,
              c.class_probs.begin() + (parent + 1) * k,
              pp.prev_class_probs.begin() + i * k);
    std::copy(c.states.begin() + parent * k,
              c.states.begin() + (parent + 1) * k,
              pp.prev_states.begin() + i * k);
  }
  pp.windows.swap(pp.next_windows);
  // At the first step every sorted window is the history's.
  if (s > 0) {
    pp.sorted_before.swap(pp.sorted_now);
    pp.unique_before.swap(pp.unique_now);
  }
}

search_totals searches_made(const forecaster &f) {
  search_totals totals;
  count_searches(f.work, totals);
  totals.reused_tree = f.index && f.index->reused_layout();
  return totals;
}

} // namespace

search_totals simulate_forecast(const double *history, int window_len,
                                const neighbour_model &model,
                                const forecast_settings &settings,
                                const run_settings &run, const host_calls &host,
                                forecast_outputs &out) {
  forecaster f(history, window_len, model, settings, run, host, out);
  start_population(f);
  clear_accumulators(f);
  plan_searches(f, run);
  find_start_state(f);
  plan_batches(f);
  size_step_tables(f);
  for (int s = 0; s < settings.horizon; s++) {
    find_and_draw(f, s);
    summarise(f, s);
    choose_ancestors(settings.resample_mode, f.cells.weights,
                     f.cells.class_probs, f.size.nsim, f.size.n_anchors,
                     f.cells.cumulative, f.cells.ancestors, host);
    advance_paths(f, s);
  }
  const path_arrays paths = out.sink->traced_paths();
  trace_back(f.chosen, paths.simulations, paths.selected_anchor);
  return searches_made(f);
}
