/* Moves the pointer round an ellipse and measures how far behind it the
 * halo's green disc is on the screen.
 *   pointer_path SECONDS MOVES_PER_SECOND CX CY RX RY [SAMPLES_PER_SECOND]
 * (physical pixels). The pointer steps along the ellipse at a steady pace
 * (XTest, as a real mouse would); between steps the screen's pixels around
 * the path are read and the centroid of the green pixels found. The lag is
 * the time since the pointer was where that centroid is: the place on the
 * ellipse (its angle) is turned into the time of the step that put the
 * pointer there. Prints "lag p50 p90 samples" in milliseconds on one line;
 * no sample when no green was seen. With POINTER_STEPS set, writes each
 * step's monotonic time and place ("t x y") to that file. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static void sleep_until(double t) {
  const double d = t - now();
  if (d <= 0) return;
  struct timespec s = {(time_t)d, (long)((d - (time_t)d) * 1e9)};
  nanosleep(&s, NULL);
}

static int cmp(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  if (argc < 7) {
    fprintf(stderr, "usage: pointer_path SECONDS MOVES_PER_SECOND CX CY RX RY [SAMPLES_PER_SECOND]\n");
    return 2;
  }
  const double span = atof(argv[1]), rate = atof(argv[2]);
  const double cx = atof(argv[3]), cy = atof(argv[4]), rx = atof(argv[5]), ry = atof(argv[6]);
  const double sample_rate = argc > 7 ? atof(argv[7]) : 10;
  Display* d = XOpenDisplay(NULL);
  if (!d) return 1;
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  /* The step's angle: 90 steps a round, as the benchmark always moved. */
  const double step_angle = 2 * M_PI / 90;
  const int margin = 80;
  int bx = (int)(cx - rx) - margin, by = (int)(cy - ry) - margin;
  int bw = (int)(2 * rx) + 2 * margin, bh = (int)(2 * ry) + 2 * margin;
  if (bx < 0) bx = 0;
  if (by < 0) by = 0;
  if (bx + bw > DisplayWidth(d, screen)) bw = DisplayWidth(d, screen) - bx;
  if (by + bh > DisplayHeight(d, screen)) bh = DisplayHeight(d, screen) - by;

  const int steps = (int)(span * rate);
  double* step_time = calloc((size_t)steps + 1, sizeof(double));
  double* lags = calloc((size_t)(span * sample_rate) + 16, sizeof(double));
  int nlags = 0;
  const double start = now();
  double next_sample = start + 1.0; /* the follower has caught up by then */
  for (int i = 0; i <= steps; ++i) {
    const double at = start + i / rate;
    /* Samples fall between steps, whenever one is due. */
    while (now() < at) {
      if (now() >= next_sample && i > 0) {
        next_sample += 1.0 / sample_rate;
        const double taken = now();
        XImage* img = XGetImage(d, root, bx, by, (unsigned)bw, (unsigned)bh, AllPlanes, ZPixmap);
        if (!img) continue;
        double sx = 0, sy = 0, n = 0;
        for (int y = 0; y < bh; y += 2) {
          for (int x = 0; x < bw; x += 2) {
            const unsigned long p = XGetPixel(img, x, y);
            const int r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
            /* Green well above the mean of red and blue: the disc over the
             * grey desktop and over the main window's blue alike. */
            if (2 * g - r - b > 50) {
              sx += x;
              sy += y;
              n += 1;
            }
          }
        }
        XDestroyImage(img);
        if (n < 8) continue;
        const double px = bx + sx / n, py = by + sy / n;
        double a = atan2((py - cy) / ry, (px - cx) / rx);
        /* The step the pointer was on when it was at that angle, within
         * the last round; a disc a little ahead of the last step (a pointer
         * read between two steps) counts from that step. */
        const double last = (i - 1) * step_angle;
        while (a > last + 0.5) a -= 2 * M_PI;
        while (a <= last + 0.5 - 2 * M_PI) a += 2 * M_PI;
        const double k = a / step_angle;
        if (k < 0) continue;
        const int k0 = (int)floor(k) < i - 1 ? (int)floor(k) : i - 1;
        const double t = k0 + 1 <= i - 1 ? step_time[k0] + (k - k0) * (step_time[k0 + 1] - step_time[k0])
                                         : step_time[k0] + (k - k0) / rate;
        lags[nlags++] = (taken - t) * 1000;
      } else {
        const double wake = next_sample < at ? next_sample : at;
        sleep_until(wake);
      }
    }
    const double a = i * step_angle;
    XTestFakeMotionEvent(d, screen, (int)lround(cx + rx * cos(a)), (int)lround(cy + ry * sin(a)), 0);
    XFlush(d);
    step_time[i] = now();
  }
  /* For a breakdown of the lag: each step's time and place. */
  const char* steps_file = getenv("POINTER_STEPS");
  if (steps_file && *steps_file) {
    FILE* f = fopen(steps_file, "w");
    if (f) {
      for (int i = 0; i <= steps; ++i) {
        const double a = i * step_angle;
        fprintf(f, "%.6f %ld %ld\n", step_time[i], lround(cx + rx * cos(a)), lround(cy + ry * sin(a)));
      }
      fclose(f);
    }
  }
  if (nlags == 0) {
    printf("lag nan nan 0\n");
    return 0;
  }
  qsort(lags, (size_t)nlags, sizeof(double), cmp);
  printf("lag %.1f %.1f %d\n", lags[nlags / 2], lags[(int)ceil(0.9 * nlags) - 1], nlags);
  XCloseDisplay(d);
  return 0;
}
