#' Fan chart of a forecast
#'
#' Draws the series, the forecast's prediction intervals at its levels
#' (darker for the narrower ones) and its median, with base graphics. With
#' more than five levels (a fan), the legend names only the widest and the
#' narrowest.
#'
#' @param x A forecast from [predict.quorvane()].
#' @param include Number of past values to show (default: all; 0 shows only
#'   the forecast).
#' @param level Levels of the intervals to draw, in percent (all of them in
#'   (0, 1) are taken as fractions and multiplied by 100): some or all of
#'   the forecast's `level`.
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
plot.quorvane_forecast <- function(x, include = NULL, level = x$level,
                                   xlim = NULL, ylim = NULL, main = NULL,
                                   xlab = "Time", ylab = x$series,
                                   col = "#1f5fa8", ...) {
  bands <- level_columns(x$level, level)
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
  if (is.null(ylim)) {
    ylim <- range(history, x$lower[, bands], x$upper[, bands], x$median,
                  finite = TRUE)
  }
  graphics::plot(history_t, history, type = "l", xlim = xlim, ylim = ylim,
                 main = main, xlab = xlab, ylab = ylab, ...)
  # Join the bands to the last observation so the fan opens from it.
  last_t <- utils::tail(as.numeric(stats::time(x$x)), 1L)
  last_y <- utils::tail(as.numeric(x$x), 1L)
  fill <- grDevices::col2rgb(col) / 255
  widest_first <- bands[order(x$level[bands], decreasing = TRUE)]
  alpha <- seq(0.15, 0.5, length.out = length(widest_first))
  shades <- grDevices::rgb(fill[1], fill[2], fill[3], alpha)
  for (i in seq_along(widest_first)) {
    j <- widest_first[i]
    graphics::polygon(
      c(last_t, times, rev(times), last_t),
      c(last_y, x$upper[, j], rev(x$lower[, j]), last_y),
      col = shades[i], border = NA
    )
  }
  graphics::lines(c(last_t, times), c(last_y, as.numeric(x$median)), col = col,
                  lwd = 2)
  # A fan's many levels would fill the plot: its widest and narrowest band
  # say what the shades span.
  keys <- seq_along(widest_first)
  if (length(keys) > 5L) keys <- c(1L, length(keys))
  graphics::legend("topleft", bty = "n", cex = 0.85,
                   title = if (length(keys) < length(widest_first)) {
                     sprintf("%d levels", length(widest_first))
                   },
                   legend = c("median",
                              paste0(x$level[widest_first[keys]], "%")),
                   lwd = c(2, rep(NA, length(keys))),
                   pch = c(NA, rep(15, length(keys))), pt.cex = 2,
                   col = c(col, shades[keys]))
  invisible(x)
}

# The columns of a forecast's intervals at `level`, which must be among the
# levels it holds (`held`).
level_columns <- function(held, level) {
  level <- unique(check_level(level))
  at <- match(round(level, 6), round(held, 6))
  if (anyNA(at)) {
    stop(sprintf(paste0("level must be among the forecast's levels (%s); ",
                        "to draw others, forecast with those levels."),
                 paste(held, collapse = ", ")), call. = FALSE)
  }
  at
}
