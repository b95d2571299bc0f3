/* A GTK module the real-program tests load into the shell (GTK_MODULES):
 * when a message dialog is mapped it writes the dialog's title, texts, type
 * and modality, one file each, into WENDLE_DIALOG_PROBE_DIR. The shell is
 * unchanged; the files let a test read what the user sees. */
#include <gtk/gtk.h>

static void put(const char* dir, const char* name, const char* value) {
  gchar* path = g_build_filename(dir, name, NULL);
  g_file_set_contents(path, value ? value : "", -1, NULL);
  g_free(path);
}

static gboolean on_map(GSignalInvocationHint* hint, guint n, const GValue* params, gpointer data) {
  (void)hint;
  (void)n;
  (void)data;
  GObject* object = g_value_get_object(&params[0]);
  const char* dir = g_getenv("WENDLE_DIALOG_PROBE_DIR");
  if (!dir || !GTK_IS_MESSAGE_DIALOG(object)) return TRUE;
  gchar* text = NULL;
  gchar* secondary = NULL;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  g_object_get(object, "text", &text, "secondary-text", &secondary, "message-type", &type, NULL);
  g_mkdir_with_parents(dir, 0700);
  put(dir, "title", gtk_window_get_title(GTK_WINDOW(object)));
  put(dir, "text", text);
  put(dir, "secondary", secondary);
  put(dir, "type", type == GTK_MESSAGE_ERROR ? "error" : "other");
  put(dir, "modal", gtk_window_get_modal(GTK_WINDOW(object)) ? "yes" : "no");
  g_free(text);
  g_free(secondary);
  /* Last: a test waits for this file before it reads the others. */
  put(dir, "mapped", "yes");
  return TRUE;
}

G_MODULE_EXPORT void gtk_module_init(gint* argc, gchar*** argv) {
  (void)argc;
  (void)argv;
  /* A class's signals exist once the class is. */
  g_type_class_ref(GTK_TYPE_WIDGET);
  g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, on_map, NULL, NULL);
}
