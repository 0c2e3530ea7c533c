/*
 * Shows a GTK message dialog and reports which button ended it. The public call moves the work to
 * the main thread, where the dialog is built and run in a nested loop, and the response number is
 * mapped back to a button. A scripted pick is queued before that loop starts and acts on the
 * dialog from inside it, so it ends through the same response path as a person's choice.
 */
#include "app/src/webshell/message_dialog.hpp"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <exception>

#include "app/src/webshell/app.hpp"
#include "app/src/webshell/app_core.hpp"
#include "kl/core/trace.hpp"

namespace zelto::webshell {

namespace {

GtkMessageType message_type(DialogLevel level) {
  switch (level) {
    case DialogLevel::warning:
      return GTK_MESSAGE_WARNING;
    case DialogLevel::error:
      return GTK_MESSAGE_ERROR;
    case DialogLevel::info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

// A key press that GTK handles as if the person had typed it on the dialog: it reaches
// the dialog's own key bindings, where Escape closes it.
void press_escape(GtkWidget* dialog) {
  GdkWindow* window = gtk_widget_get_window(dialog);
  // A widget has no GdkWindow until it is realized, and without one the event has no target.
  if (window == nullptr) return;
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  // gdk_event_free releases the event's window, so the event needs a reference of its own.
  event->key.window = GDK_WINDOW(g_object_ref(window));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = GDK_KEY_Escape;
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  GdkDisplay* display = gtk_widget_get_display(dialog);
  // GTK looks up key bindings by hardware keycode, so the keyval alone would not reach the Escape
  // binding.
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_Escape, &keys, &count) &&
      count > 0) {
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  }
  g_free(keys);
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* keyboard = gdk_seat_get_keyboard(seat)) gdk_event_set_device(event, keyboard);
  }
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// Holds a reference to the dialog, released in free_pick, so the pointer stays valid even if the
// dialog is destroyed before the pick runs.
struct ScriptedPick {
  GtkWidget* dialog;
  DialogPick pick;
};

gboolean apply_pick(gpointer data) {
  auto* scripted = static_cast<ScriptedPick*>(data);
  GtkWidget* dialog = scripted->dialog;
  if (const auto* click = std::get_if<dialog_pick::ClickButton>(&scripted->pick)) {
    // Response numbers are button indexes; an index without a button finds no widget and leaves
    // the dialog open.
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), static_cast<gint>(click->index));
    if (button != nullptr) gtk_button_clicked(GTK_BUTTON(button));
  } else if (std::holds_alternative<dialog_pick::PressEscape>(scripted->pick)) {
    press_escape(dialog);
  } else {
    gtk_window_close(GTK_WINDOW(dialog));
  }
  // Runs once: removing the source also makes GLib call free_pick.
  return G_SOURCE_REMOVE;
}

void free_pick(gpointer data) {
  auto* scripted = static_cast<ScriptedPick*>(data);
  g_object_unref(scripted->dialog);
  delete scripted;
}

// Main thread: builds, runs and destroys the dialog.
DialogAnswer run_dialog(detail::AppCore& core, const MessageDialog& asked) {
  std::vector<DialogButton> buttons = asked.buttons;
  // With no buttons given, the added one has index 0 and is answered like any other.
  if (buttons.empty()) buttons.push_back(DialogButton{"OK", ButtonRole::ok});

  GtkWindow* parent = nullptr;
  if (asked.parent_label) {
    // An unknown label or a window already gone leaves the parent null, and the dialog is shown
    // without one.
    if (auto record = core.find_window(*asked.parent_label); record && record->window != nullptr) {
      parent = GTK_WINDOW(record->window);
    }
  }
  // The "%s" format keeps percent signs in the caller's text literal.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, message_type(asked.level), GTK_BUTTONS_NONE,
                                             "%s", asked.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", asked.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), asked.title.c_str());
  // Each button answers its own index, so the answer names the button whatever its role.
  for (std::size_t index = 0; index < buttons.size(); ++index) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[index].text.c_str(), static_cast<gint>(index));
  }
  if (core.dialog_responder) {
    // Closing is the default, so a responder that throws a std::exception still ends the dialog
    // instead of leaving gtk_dialog_run waiting.
    DialogPick pick = dialog_pick::CloseWindow{};
    try {
      pick = core.dialog_responder(asked);
    } catch (const std::exception& error) {
      ovik_kl::tracing_logger(detail::kLogTarget)->error("the dialog responder failed: {}", error.what());
    }
    // Must be queued before gtk_dialog_run, which blocks; its nested loop then runs the pick.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, apply_pick,
                    new ScriptedPick{GTK_WIDGET(g_object_ref(dialog)), std::move(pick)}, free_pick);
  }
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);

  DialogAnswer answer;
  // GTK's own responses are negative. With three buttons, 1 selects the second, while closing the
  // window gives -4 and leaves the answer empty, which counts as dismissed.
  if (response >= 0 && static_cast<std::size_t>(response) < buttons.size()) {
    const auto index = static_cast<std::size_t>(response);
    answer.button = index;
    answer.role = buttons[index].role;
    answer.text = buttons[index].text;
  }
  return answer;
}

}  // namespace

DialogAnswer show_message_dialog(const App& app, const MessageDialog& dialog) {
  DialogAnswer answer;
  // Capturing by reference relies on call_on_main returning after the work is over; if the work
  // never runs, the answer stays dismissed.
  app.call_on_main([&] { answer = run_dialog(*app.core_, dialog); });
  return answer;
}

}  // namespace zelto::webshell
