#' Fan chart of a forecast
#'
#' Draws the series, the forecast's 95%, 80% and 50% bands (darker for the
#' narrower bands) and its median, with base graphics.
#'
#' @param x A forecast from [predict.quorvane()].
#' @param include Number of past values to show (default: all).
#' @param main,xlab,ylab Title and axis labels; by default taken from the
#'   series.
#' @param col Colour of the bands and of the median line.
#' @param ... Further arguments for [graphics::plot()].
#' @return `x`, invisibly.
#' @export
#' @examples
#' fit <- quorvane(AirPassengers)
#' set.seed(1)
#' plot(predict(fit, h = 24, nsim = 500))
plot.quorvane_forecast <- function(x, include = NULL, main = NULL,
                                   xlab = "Time", ylab = x$series,
                                   col = "#1f5fa8", ...) {
  history <- x$x
  if (!is.null(include)) {
    history <- stats::window(history, start = stats::time(history)[
      max(1L, length(history) - include + 1L)])
  }
  if (is.null(main)) {
    main <- sprintf("Forecast of %s (%d paths)", x$series, nrow(x$paths))
  }
  times <- as.numeric(stats::time(x$mean))
  xlim <- range(stats::time(history), times)
  ylim <- range(history, x$fan$lower, x$fan$upper, finite = TRUE)
  graphics::plot(history, xlim = xlim, ylim = ylim, main = main, xlab = xlab,
                 ylab = ylab, ...)
  # Join the bands to the last observation so the fan opens from it.
  last_t <- utils::tail(as.numeric(stats::time(history)), 1L)
  last_y <- utils::tail(as.numeric(history), 1L)
  fill <- grDevices::col2rgb(col) / 255
  widest_first <- order(x$fan$level, decreasing = TRUE)
  alpha <- c(0.18, 0.3, 0.45)
  for (i in seq_along(widest_first)) {
    j <- widest_first[i]
    graphics::polygon(
      c(last_t, times, rev(times), last_t),
      c(last_y, x$fan$upper[, j], rev(x$fan$lower[, j]), last_y),
      col = grDevices::rgb(fill[1], fill[2], fill[3], alpha[i]), border = NA
    )
  }
  graphics::lines(c(last_t, times), c(last_y, as.numeric(x$median)), col = col,
                  lwd = 2)
  graphics::legend("topleft", bty = "n", cex = 0.85,
                   legend = c("median", paste0(sort(x$fan$level,
                                                    decreasing = TRUE), "%")),
                   lwd = c(2, NA, NA, NA), pch = c(NA, 15, 15, 15), pt.cex = 2,
                   col = c(col, vapply(alpha, function(a)
                     grDevices::rgb(fill[1], fill[2], fill[3], a), "")))
  invisible(x)
}
