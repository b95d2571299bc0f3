/* The anchor of the halo benchmark: what a developer would write first for a
 * disc that follows the pointer in GTK. A small transparent popup window
 * draws the halo's disc once with cairo, and a 16 ms timer reads the pointer
 * and moves the window there. Run under the same GTK module (the gap meter)
 * as the shell. */
#include <gtk/gtk.h>

enum { SIDE = 64 };

static gboolean draw(GtkWidget* w, cairo_t* cr, gpointer data) {
  (void)w;
  (void)data;
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  /* The halo's active disc at full opacity (0.9). */
  const double c = SIDE / 2.0, r = 26, o = 0.9;
  cairo_pattern_t* g = cairo_pattern_create_radial(c, c, 0.15 * r, c, c, r);
  cairo_pattern_add_color_stop_rgba(g, 0, 110 / 255.0, 231 / 255.0, 183 / 255.0, 0.55 * o);
  cairo_pattern_add_color_stop_rgba(g, 0.55, 52 / 255.0, 211 / 255.0, 153 / 255.0, 0.3 * o);
  cairo_pattern_add_color_stop_rgba(g, 1, 52 / 255.0, 211 / 255.0, 153 / 255.0, 0);
  cairo_set_source(cr, g);
  cairo_arc(cr, c, c, r, 0, 2 * G_PI);
  cairo_fill(cr);
  cairo_pattern_destroy(g);
  cairo_set_source_rgba(cr, 110 / 255.0, 231 / 255.0, 183 / 255.0, 0.5 * o);
  cairo_set_line_width(cr, 1.5);
  cairo_arc(cr, c, c, 0.62 * r, 0, 2 * G_PI);
  cairo_stroke(cr);
  return TRUE;
}

static gboolean follow(gpointer data) {
  GtkWidget* window = data;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
  int x = 0, y = 0;
  gdk_window_get_device_position(gdk_screen_get_root_window(gtk_widget_get_screen(window)),
                                 gdk_seat_get_pointer(seat), &x, &y, NULL);
  gtk_window_move(GTK_WINDOW(window), x - SIDE / 2, y - SIDE / 2);
  return G_SOURCE_CONTINUE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
  GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
  if (visual) gtk_widget_set_visual(window, visual);
  gtk_widget_set_app_paintable(window, TRUE);
  gtk_window_set_default_size(GTK_WINDOW(window), SIDE, SIDE);
  g_signal_connect(window, "draw", G_CALLBACK(draw), NULL);
  gtk_widget_show(window);
  cairo_region_t* empty = cairo_region_create();
  gtk_widget_input_shape_combine_region(window, empty);
  cairo_region_destroy(empty);
  g_timeout_add(16, follow, window);
  gtk_main();
  return 0;
}
