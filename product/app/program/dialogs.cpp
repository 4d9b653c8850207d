/*
 * Shows GTK's native file choosers from a program that runs no GTK main loop of its own. Each
 * public function checks that GTK started, sets up a chooser and blocks until the user answers.
 * The chosen names are then copied into paths, the chooser is released and GTK's remaining events
 * are handled.
 */
#include "dialogs.hpp"

#include <gtk/gtk.h>

namespace quimbo::app {

namespace {

// GTK is started on first use only, so a run that opens no dialog never touches it.
bool gtk_ready() {
  // The result of the first attempt is kept, so a failed start is not tried again.
  static const bool ok = gtk_init_check(nullptr, nullptr);
  return ok;
}

// Nothing else handles GTK events between dialogs; without this a closed chooser could stay on
// screen.
void drain_events() {
  while (gtk_events_pending()) gtk_main_iteration();
}

void add_filter(GtkFileChooser* chooser, const FileFilter& f) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, f.name);
  for (const char* ext : f.extensions) {
    // Extensions match in any ASCII case.
    std::string pattern = "*.";
    // "mp3" becomes "*.[mM][pP][33]"; a character outside a to z is simply listed twice.
    for (const char* c = ext; *c; ++c) {
      const char lo = *c, up = static_cast<char>(lo >= 'a' && lo <= 'z' ? lo - 32 : lo);
      pattern += '[';
      pattern += lo;
      pattern += up;
      pattern += ']';
    }
    gtk_file_filter_add_pattern(filter, pattern.c_str());
  }
  // The chooser takes over the new filter's floating reference, so it is not released here.
  gtk_file_chooser_add_filter(chooser, filter);
}

// Takes over the caller's reference to `dialog` and drops it whether the user accepts or cancels.
// A null name, as for a choice with no local path, also gives nothing.
std::optional<std::filesystem::path> run(GtkFileChooserNative* dialog) {
  std::optional<std::filesystem::path> out;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      out = std::filesystem::path(name);
      g_free(name);
    }
  }
  g_object_unref(dialog);
  drain_events();
  return out;
}

}  // namespace

std::optional<std::filesystem::path> open_file_dialog(const FileFilter& filter) {
  if (!gtk_ready()) return std::nullopt;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  add_filter(GTK_FILE_CHOOSER(dialog), filter);
  return run(dialog);
}

std::vector<std::filesystem::path> open_files_dialog(const FileFilter& filter) {
  std::vector<std::filesystem::path> out;
  if (!gtk_ready()) return out;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
  add_filter(GTK_FILE_CHOOSER(dialog), filter);
  // run() returns a single name, so the list is collected here. Each string and then the list
  // itself must be freed, since g_slist_free releases only the nodes.
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* n = names; n; n = n->next) {
      out.emplace_back(static_cast<char*>(n->data));
      g_free(n->data);
    }
    g_slist_free(names);
  }
  g_object_unref(dialog);
  drain_events();
  return out;
}

std::optional<std::filesystem::path> save_file_dialog(const FileFilter& filter, const std::string& suggested) {
  if (!gtk_ready()) return std::nullopt;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  // The chooser itself asks before an existing file is accepted.
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), suggested.c_str());
  add_filter(GTK_FILE_CHOOSER(dialog), filter);
  return run(dialog);
}

}  // namespace quimbo::app
