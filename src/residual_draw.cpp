// The conditional residual draw, shared by the forecast (which draws) and the
// component density (which weighs the same neighbours the same way).
#include "residual_draw.h"

namespace {

// Turns kernel weights and class probabilities into running sums of selection weights, then picks
// one neighbour's residual by a uniform draw over such sums. The sums must be filled before
// draw_residual is called, with the same neighbor_rows and n, because position i of the sums
// stands for neighbour i. Probabilities and residuals are column-major, one column of n_train_rows
// values per anchor.
double selection_weight(double p, double weight, double class_smoothing,
                        int n_classes) {
  const double v = smoothed_class_prob(p, class_smoothing, n_classes) * weight;
  // A single NaN would carry into every later running sum, and a negative term would make the sums
  // fall; as 0 the neighbour just gets no share.
  return (!is_finite(v) || v < 0.0) ? 0.0 : v;
}

// No usable class weight (the last running weight is not finite or not
// positive): the kernel weights alone decide. n >= 1.
void kernel_weights_if_unusable(const double *neighbor_weights, int n,
                                double *running) {
  const double total = running[n - 1];
  if (is_finite(total) && total > 0.0)
    return;
  // With smoothing 0, class probabilities 0 and kernel weights 0.5 and 0.3, the sums 0, 0 are
  // overwritten by 0.5, 0.8.
  double sum = 0.0;
  for (int i = 0; i < n; i++) {
    sum += neighbor_weights[i];
    running[i] = sum;
  }
}

} // namespace

void running_selection_weights(int anchor_index, const int *neighbor_rows,
                               const double *neighbor_weights, int n,
                               const double *class_probs, int n_train_rows,
                               int n_classes, double class_smoothing,
                               double *running) {
  // Widened before multiplying, so that a large matrix does not overflow int.
  const double *probs =
      class_probs + static_cast<std::ptrdiff_t>(n_train_rows) * anchor_index;
  double total = 0.0;
  for (int i = 0; i < n; i++) {
    total += selection_weight(probs[neighbor_rows[i]], neighbor_weights[i],
                              class_smoothing, n_classes);
    running[i] = total;
  }
  // With no neighbours there is no last sum to read.
  if (n > 0)
    kernel_weights_if_unusable(neighbor_weights, n, running);
}

double draw_residual(int anchor_index, const int *neighbor_rows,
                     const double *running, int n,
                     const double *train_residuals, int n_train_rows,
                     double residual_bw, const host_calls &host) {
  if (n <= 0)
    throw core_error("No neighbors available for conditional residual draw.");
  // The sums need not end at 1: the last one is the upper end of the draw, so no normalising is
  // needed.
  const double u = host.uniform(0.0, running[n - 1]);
  const int chosen = first_reaching(running, n, u);
  double residual =
      train_residuals[static_cast<std::ptrdiff_t>(n_train_rows) * anchor_index +
                      neighbor_rows[chosen]];
  if (is_finite(residual_bw) && residual_bw > 0.0)
    residual += host.normal(0.0, residual_bw);
  return residual;
}

void running_selection_weights_all(const int *neighbor_rows,
                                   const double *neighbor_weights, int n,
                                   const double *class_probs, int n_train_rows,
                                   int n_classes, double class_smoothing,
                                   double *running) {
  // Four anchors at a time: their sums are independent chains of additions,
  // each in its own order, which the processor can overlap.
  const std::ptrdiff_t column = n_train_rows;
  const std::size_t stride = static_cast<std::size_t>(n);
  int a = 0;
  // With n_classes = 10, this loop covers anchors 0 to 7 and the one after it anchors 8 and 9.
  for (; a + 4 <= n_classes; a += 4) {
    const double *p0 = class_probs + column * a, *p1 = p0 + column,
                 *p2 = p1 + column, *p3 = p2 + column;
    double *r0 = running + stride * a, *r1 = r0 + stride, *r2 = r1 + stride,
           *r3 = r2 + stride;
    double t0 = 0.0, t1 = 0.0, t2 = 0.0, t3 = 0.0;
    for (int i = 0; i < n; i++) {
      const int row = neighbor_rows[i];
      const double w = neighbor_weights[i];
      // The same terms are added in the same order as in running_selection_weights, so an anchor's
      // sums do not depend on which loop handles it.
      t0 += selection_weight(p0[row], w, class_smoothing, n_classes);
      t1 += selection_weight(p1[row], w, class_smoothing, n_classes);
      t2 += selection_weight(p2[row], w, class_smoothing, n_classes);
      t3 += selection_weight(p3[row], w, class_smoothing, n_classes);
      r0[i] = t0;
      r1[i] = t1;
      r2[i] = t2;
      r3[i] = t3;
    }
    // Each anchor falls back on its own; the other three keep their class-based sums.
    for (int b = a; b < a + 4; b++)
      if (n > 0)
        kernel_weights_if_unusable(neighbor_weights, n, running + stride * b);
  }
  for (; a < n_classes; a++)
    running_selection_weights(a, neighbor_rows, neighbor_weights, n,
                              class_probs, n_train_rows, n_classes,
                              class_smoothing, running + stride * a);
}
