// The window mode's word on a start that failed: before any window or event loop exists, a
// message dialog tells the user what is wrong and what to do, and the program ends once it is
// closed. Without it a desktop user who opens the program would see nothing happen at all.
#include <gtk/gtk.h>

#include "kit/gtk/gtk_module.h"

extern "C" __attribute__((visibility("default"))) bool brelvane_show_startup_failure(
    const char* title, const char* text) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", title);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text);
  gtk_window_set_title(GTK_WINDOW(dialog), "Brelvane");
  // The file's path can be long: the text wraps, and can be selected and copied.
  gtk_window_set_default_size(GTK_WINDOW(dialog), 520, -1);
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GList* labels = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* l = labels; l != nullptr; l = l->next) {
    if (GTK_IS_LABEL(l->data)) gtk_label_set_selectable(GTK_LABEL(l->data), TRUE);
  }
  g_list_free(labels);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}
