# Collections of series: a named list of series, or a data frame with one
# column naming the series, one the time and one the value.

is_collection <- function(y) {
  is.data.frame(y) || (is.list(y) && !stats::is.ts(y))
}

# A named list of ts from a collection.
as_collection <- function(y, columns = c("series", "time", "value")) {
  if (is.data.frame(y)) y <- split_data_frame(y, columns)
  if (!length(y)) stop("The collection holds no series.", call. = FALSE)
  nm <- names(y)
  if (is.null(nm) || any(is.na(nm) | nm == "") || anyDuplicated(nm)) {
    stop("A collection must be a list with a distinct name for every series.",
         call. = FALSE)
  }
  out <- lapply(nm, function(n) {
    s <- as_series(y[[n]], sprintf("Series '%s'", n))
    periods <- attr(y[[n]], "msts")
    if (!is.null(periods)) attr(s, "msts") <- periods
    s
  })
  stats::setNames(out, nm)
}

split_data_frame <- function(df, columns) {
  if (!is.character(columns) || length(columns) != 3L ||
      !all(columns %in% names(df))) {
    stop(sprintf(paste0("A data frame collection needs the columns %s ",
                        "(series, time, value); name them with columns = ."),
                 paste(sprintf("'%s'", columns), collapse = ", ")),
         call. = FALSE)
  }
  keys <- as.character(df[[columns[1L]]])
  groups <- split(seq_len(nrow(df)), factor(keys, levels = unique(keys)))
  lapply(groups, function(rows) {
    rows <- rows[order(df[[columns[2L]]][rows])]
    df[[columns[3L]]][rows]
  })
}
