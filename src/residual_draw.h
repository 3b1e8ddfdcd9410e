// The conditional residual draw: a neighbour chosen in proportion to its
// kernel weight times its smoothed class probability for the anchor, and
// that neighbour's residual, jittered. Split in two so that the weights can
// be found on any thread and the draw made on the calling thread, in order.
#ifndef QUORVANE_RESIDUAL_DRAW_H
#define QUORVANE_RESIDUAL_DRAW_H

#include "quorvane.h"

// A training case's class probability mixed with the uniform distribution
// over n_classes; one that is not finite or is negative counts as 0. The
// density weighs its neighbours by this too, so that it scores the model the
// forecast draws from.
inline double smoothed_class_prob(double p, double class_smoothing,
                                  int n_classes) {
  if (!is_finite(p) || p < 0.0)
    p = 0.0;
  return (1.0 - class_smoothing) * p +
         class_smoothing / static_cast<double>(n_classes);
}

// Running selection weights of one anchor over the n neighbours, from the
// column-major n_train_rows x n_classes class probabilities; the kernel
// weights alone where no class weight is usable. No random numbers.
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
// One residual of the anchor: one uniform draw, then one normal draw when
// residual_bw is finite and positive. Throws without drawing when there is
// no neighbour.
double draw_residual(int anchor_index, const int *neighbor_rows,
                     const double *running, int n,
                     const double *train_residuals, int n_train_rows,
                     double residual_bw, const host_calls &host);

#endif
