#' Fan chart of a forecast
#'
#' Draws the series, the forecast's prediction intervals at its levels
#' (darker for the narrower ones) and its median, with base graphics.
#'
#' @param x A forecast from [predict.quorvane()].
#' @param include Number of past values to show (default: all; 0 shows only
#'   the forecast).
#' @param xlim,ylim Axis limits; by default they cover what is drawn.
#' @param main,xlab,ylab Title and axis labels; by default taken from the
#'   series.
#' @param col Colour of the bands and of the median line.
#' @param ... Further arguments for [graphics::plot()].
#' @return `x`, invisibly.
#' @export
#' @examples
#' fit <- quorvane(AirPassengers)
#' set.seed(1)
#' plot(predict(fit, h = 24, nsim = 500, level = c(50, 80, 95)))
plot.quorvane_forecast <- function(x, include = NULL, xlim = NULL,
                                   ylim = NULL, main = NULL, xlab = "Time",
                                   ylab = x$series, col = "#1f5fa8", ...) {
  history <- x$x
  if (!is.null(include)) {
    include <- check_count(include, "include", 0L)
    history <- utils::tail(as.numeric(x$x), include)
    history_t <- utils::tail(as.numeric(stats::time(x$x)), include)
  } else {
    history_t <- as.numeric(stats::time(history))
    history <- as.numeric(history)
  }
  if (is.null(main)) {
    main <- sprintf("Forecast of %s (%d paths)", x$series, nrow(x$paths))
  }
  times <- as.numeric(stats::time(x$mean))
  if (is.null(xlim)) xlim <- range(history_t, times)
  if (is.null(ylim)) ylim <- range(history, x$lower, x$upper, x$median,
                                   finite = TRUE)
  graphics::plot(history_t, history, type = "l", xlim = xlim, ylim = ylim,
                 main = main, xlab = xlab, ylab = ylab, ...)
  # Join the bands to the last observation so the fan opens from it.
  last_t <- utils::tail(as.numeric(stats::time(x$x)), 1L)
  last_y <- utils::tail(as.numeric(x$x), 1L)
  fill <- grDevices::col2rgb(col) / 255
  widest_first <- order(x$level, decreasing = TRUE)
  alpha <- seq(0.15, 0.5, length.out = length(widest_first))
  for (i in seq_along(widest_first)) {
    j <- widest_first[i]
    graphics::polygon(
      c(last_t, times, rev(times), last_t),
      c(last_y, x$upper[, j], rev(x$lower[, j]), last_y),
      col = grDevices::rgb(fill[1], fill[2], fill[3], alpha[i]), border = NA
    )
  }
  graphics::lines(c(last_t, times), c(last_y, as.numeric(x$median)), col = col,
                  lwd = 2)
  graphics::legend("topleft", bty = "n", cex = 0.85,
                   legend = c("median", paste0(x$level[widest_first], "%")),
                   lwd = c(2, rep(NA, length(alpha))),
                   pch = c(NA, rep(15, length(alpha))), pt.cex = 2,
                   col = c(col, vapply(alpha, function(a)
                     grDevices::rgb(fill[1], fill[2], fill[3], a), "")))
  invisible(x)
}
