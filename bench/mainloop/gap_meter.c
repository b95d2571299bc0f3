/* A GTK module (GTK_MODULES) that meters the shell's main loop: a
 * high-priority 1 ms timer notes every pause between two of its runs longer
 * than 3 ms as "start end cpu", the monotonic clock's start and end and the
 * main thread's own processor time within it, in microseconds, one line
 * each, in $WENDLE_GAP_METER_DIR/gaps.txt. A pause is time in which the loop
 * ran nothing else: no redraw, no page call, no other window's input. On a
 * loaded machine a pause can also be the thread waiting for a processor; the
 * processor time tells the two apart (a thread blocked in a wait uses none
 * either). Only the shell's own process writes (or the program that
 * WENDLE_GAP_METER_PROGRAM names); WebKit's helper processes load GTK too. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static FILE* out;
static gint64 last;
static gint64 last_cpu;

static gint64 thread_cpu(void) {
  struct timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return (gint64)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

static gboolean tick(gpointer data) {
  (void)data;
  const gint64 now = g_get_monotonic_time();
  const gint64 cpu = thread_cpu();
  if (now - last > 3000) {
    fprintf(out, "%" G_GINT64_FORMAT " %" G_GINT64_FORMAT " %" G_GINT64_FORMAT "\n", last, now, cpu - last_cpu);
    fflush(out);
  }
  last = now;
  last_cpu = cpu;
  return G_SOURCE_CONTINUE;
}

G_MODULE_EXPORT void gtk_module_init(gint* argc, gchar*** argv) {
  (void)argc;
  (void)argv;
  const char* dir = g_getenv("WENDLE_GAP_METER_DIR");
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (!dir || n <= 0) return;
  exe[n] = '\0';
  const char* base = strrchr(exe, '/');
  const char* program = g_getenv("WENDLE_GAP_METER_PROGRAM");
  if (!base || strcmp(base + 1, program && *program ? program : "keelwork-wendle") != 0) return;
  gchar* path = g_build_filename(dir, "gaps.txt", NULL);
  out = fopen(path, "a");
  g_free(path);
  if (!out) return;
  last = g_get_monotonic_time();
  last_cpu = thread_cpu();
  g_timeout_add_full(G_PRIORITY_HIGH, 1, tick, NULL, NULL);
}
