#include "platform/linux/overlay_drawing.h"

#include <string_view>

namespace platform::linux_gtk {

void draw_only_damage(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const std::string_view id = webkit_feature_get_identifier(feature);
    if (id == "PropagateDamagingInformation" || id == "UseDamagingInformationForCompositing") {
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
  }
  webkit_feature_list_unref(features);
}

namespace {

// Before a frame rather than after one: the server has mostly taken the last
// frame by then, so the wait is about one round trip, where waiting after a
// frame held the main loop while the server copied it.
gboolean before_draw(GtkWidget* window, cairo_t*, gpointer) {
  gdk_display_sync(gtk_widget_get_display(window));
  return FALSE;
}

}  // namespace

void take_each_frame_before_the_next(GtkWidget* window) {
  g_signal_connect(window, "draw", G_CALLBACK(before_draw), nullptr);
}

bool takes_each_frame_before_the_next(GtkWidget* window) {
  return g_signal_handler_find(window, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, reinterpret_cast<gpointer>(before_draw),
                               nullptr) != 0;
}

}  // namespace platform::linux_gtk
