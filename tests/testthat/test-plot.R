# Plots are checked on the PNG they make: its size, and where the pixels of
# the band colour lie relative to the panel boxes.

draw_png <- function(expr, width = 900, height = 450) {
  f <- tempfile(fileext = ".png")
  grDevices::png(f, width = width, height = height)
  ok <- FALSE
  on.exit(if (!ok) grDevices::dev.off())
  force(expr)
  grDevices::dev.off()
  ok <- TRUE
  f
}

read_png <- function(f) {
  if (!requireNamespace("png", quietly = TRUE))
    skip("the png package is not installed: pixel checks skipped")
  img <- png::readPNG(f)
  img[, , 1:3]
}

# Panel boxes: long dark horizontal runs with the same right end, taken in
# pairs from the top (top and bottom edge), whose columns at both ends are
# dark all the way down; a line between two pixel rows shows as two grey
# rows, and a tick of the y axis level with an edge lengthens that edge's
# run to the left (the box starts at the later of the two left ends).
# Returns a data frame of top, bottom, left, right (pixels).
panel_boxes <- function(img, min_len = 150) {
  dark <- img[, , 1] < 0.7 & img[, , 2] < 0.7 & img[, , 3] < 0.7
  runs <- NULL
  for (r in seq_len(nrow(dark))) {
    rl <- rle(dark[r, ])
    ends <- cumsum(rl$lengths)
    starts <- ends - rl$lengths + 1
    keep <- rl$values & rl$lengths >= min_len
    if (any(keep)) runs <- rbind(runs, data.frame(row = r, left = starts[keep], right = ends[keep]))
  }
  # a line two pixels thick counts once
  runs <- runs[!(paste(runs$row - 1, runs$right) %in% paste(runs$row, runs$right)), ]
  boxes <- NULL
  for (g in split(runs, runs$right)) {
    g <- g[order(g$row), ]
    i <- 1
    while (i < nrow(g)) {
      rows <- g$row[i]:g$row[i + 1]
      left <- max(g$left[i], g$left[i + 1])
      edge <- function(col) mean(dark[rows, col] | dark[rows, pmin(col + 1, ncol(dark))])
      if (abs(g$left[i] - g$left[i + 1]) <= 12 && edge(left) > 0.9 &&
          edge(g$right[i] - 1) > 0.9) {
        boxes <- rbind(boxes, data.frame(top = g$row[i], bottom = g$row[i + 1],
                                         left = left, right = g$right[i]))
        i <- i + 2
      } else i <- i + 1
    }
  }
  boxes[order(boxes$top, boxes$left), ]
}

colour_mask <- function(img, rgb) {
  abs(img[, , 1] - rgb[1]) < 0.02 & abs(img[, , 2] - rgb[2]) < 0.02 &
    abs(img[, , 3] - rgb[3]) < 0.02
}

test_that("coefficient bands lie inside their panels, unclipped, whatever the least squares", {
  fit <- outlier_fit()
  band <- "#FF00FF"
  # the least-squares lines in a light colour, which the box finder cannot
  # take for a panel's edge where they cross a panel
  f <- draw_png(plot(fit, tau = seq(0.3, 0.7, by = 0.05), col = c("blue", band, "orange"),
                     ls_band = TRUE))
  expect_gt(file.size(f), 5000)
  img <- read_png(f)
  expect_equal(dim(img)[1:2], c(450L, 900L))
  boxes <- panel_boxes(img)
  expect_equal(nrow(boxes), 2L)   # side by side on a wide device
  expect_equal(boxes$top[1], boxes$top[2])
  m <- colour_mask(img, c(1, 0, 1))
  inside <- matrix(FALSE, nrow(m), ncol(m))
  for (i in seq_len(nrow(boxes))) {
    b <- boxes[i, ]
    rows <- (b$top + 1):(b$bottom - 1)
    cols <- (b$left + 1):(b$right - 1)
    inside[rows, cols] <- TRUE
    px <- which(m[rows, cols], arr.ind = TRUE)
    expect_gt(nrow(px), 100)
    # the band neither touches the box (nothing clipped) nor is squashed:
    # the least-squares intercept far above it does not set the range
    expect_gt(min(px[, 1]), 2)
    expect_lt(max(px[, 1]), length(rows) - 2)
    expect_gt(diff(range(px[, 1])) / length(rows), 0.8)
  }
  # no band pixel outside the panels but the legend's key, below them
  below <- seq_len(nrow(m)) > max(boxes$bottom)
  expect_false(any((m & !inside)[!below, ]))
  expect_true(any(m[below, ]))
})

test_that("plot(summary(fit)) draws the summary's levels, and the density bands stay in the panel", {
  fit <- small_fit()
  s <- summary(fit, tau = c(0.1, 0.25, 0.5, 0.75, 0.9))
  f <- draw_png(plot(s, col = c("blue", "#FF00FF", "red"), which = c("x", "gb")))
  img <- read_png(f)
  boxes <- panel_boxes(img)
  expect_equal(nrow(boxes), 2L)
  m <- colour_mask(img, c(1, 0, 1))
  b <- boxes[1, ]
  px <- which(m[b$top:b$bottom, b$left:b$right], arr.ind = TRUE)
  # the band runs from tau = 0.1 to 0.9, 4% inside each side of the box
  width <- b$right - b$left
  expect_equal(min(px[, 2]) / width, 0.04 / 1.08, tolerance = 0.05)
  expect_equal(max(px[, 2]) / width, 1.04 / 1.08, tolerance = 0.05)

  nd <- data.frame(x = c(0.2, 0.8), g = c("a", "c"))
  f2 <- draw_png(plot(fit, type = "density", newdata = nd, col = c("#FF0000", "#0000FF"),
                      legend = FALSE), width = 600, height = 450)
  img2 <- read_png(f2)
  boxes2 <- panel_boxes(img2)
  expect_equal(nrow(boxes2), 1L)
  b <- boxes2[1, ]
  line <- colour_mask(img2, c(1, 0, 0)) | colour_mask(img2, c(0, 0, 1))
  expect_true(any(line[b$top:b$bottom, b$left:b$right]))
  expect_false(any(line[c(seq_len(b$top), b$bottom:nrow(line)), ]))
})

test_that("trace plots take coefficients at any level and raw parameters", {
  fit <- small_fit()
  f <- draw_png(plot(fit, type = "trace", tau = c(0.25, 0.75),
                     which = c("x", "sigma", "xi[2]", "logpost"), col = c("#FF0000", "#0000FF")))
  img <- read_png(f)
  # x at two levels, three raw parameters: five panels (a panel whose border
  # a trace line happens to cross is not found by the pixel search)
  expect_gte(nrow(panel_boxes(img)), 4L)
  expect_true(any(colour_mask(img, c(1, 0, 0))))
  expect_true(any(colour_mask(img, c(0, 0, 1))))
})

test_that("plot arguments are checked", {
  fit <- small_fit()
  f <- tempfile(fileext = ".png")
  grDevices::png(f)
  on.exit({ grDevices::dev.off(); unlink(f) })
  cases <- list(
    list(quote(plot(fit, which = 1.5)), "'which' must be whole numbers from 1 to 4"),
    list(quote(plot(fit, which = 0)), "'which' must be whole numbers"),
    list(quote(plot(fit, which = "z")), "'which' names 'z', not among the coefficients"),
    list(quote(plot(fit, type = "trace", which = "nope")), "or the raw parameters mu0"),
    list(quote(plot(fit, which = "sigma")), "not among the coefficients"),
    list(quote(plot(fit, ls = NA)), "'ls' must be TRUE or FALSE"),
    list(quote(plot(fit, ls_band = "yes")), "'ls_band' must be TRUE or FALSE"),
    list(quote(plot(fit, ylim = c(1, 1))), "'ylim' must be two different finite numbers"),
    list(quote(plot(fit, ylim = list(c(0, 1)))), "one range per panel (4)"),
    list(quote(plot(fit, mfrow = c(1, 1.5))), "'mfrow' must be two whole numbers"),
    list(quote(plot(fit, type = "density")), "needs 'newdata'"),
    list(quote(plot(fit, level = 1)), "'level' must be"),
    list(quote(plot(summary(fit, tau = 0.5), which = 9)), "'which' must be whole numbers")
  )
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
  # ylim and col are taken as given
  expect_silent(plot(fit, which = 2, ylim = c(-10, 10), col = c("blue", "pink", "green")))
  expect_silent(plot(fit, which = 1:2, ylim = list(c(-5, 5), c(0, 4)), legend = FALSE))
})
