// The window text of another GTK program through the accessibility bus, with
// the real Linux backend. The program shows two windows, "Alpha notes" and
// "Beta notes"; the focus sits elsewhere (as when window "main" has taken it
// for the hand-over), and the text of "Beta notes" must still be found by its
// title, and only that window's. Prints "ok" and exits 0, or "FAILED: ...";
// 77 when the accessibility bus cannot be had.
// With --unreachable-bus: a session bus that does not answer. Every read
// must answer that, the first and the later ones alike.
// With --stopped: the program is stopped (SIGSTOP) once its text has been
// read. A read of the stopped program ends, cut short, instead of waiting for
// it; the text step then reads the window's picture; and once the program
// goes on, its text comes through accessibility again.
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "appshots/text_extraction.h"
#include "platform/linux/appshot_desktop_x11.h"


namespace {

int show_windows() {
  gtk_init(nullptr, nullptr);
  struct Spec {
    const char* title;
    const char* first;
    const char* second;
  };
  int at = 0;
  for (const Spec& s : {Spec{"Alpha notes", "alpha one", "alpha two"}, Spec{"Beta notes", "beta one", "beta two"}}) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), s.title);
    gtk_window_move(GTK_WINDOW(window), 20 + 480 * at++, 40);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    // Large enough for the recogniser to read from the window's picture.
    for (const char* text : {s.first, s.second}) {
      GtkWidget* label = gtk_label_new(nullptr);
      char* markup = g_markup_printf_escaped("<span size='xx-large'>%s</span>", text);
      gtk_label_set_markup(GTK_LABEL(label), markup);
      g_free(markup);
      gtk_container_add(GTK_CONTAINER(box), label);
    }
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show_all(window);
  }
  gtk_main();
  return 0;
}

int fail(pid_t child, const std::string& why) {
  std::printf("FAILED: %s\n", why.c_str());
  ::kill(child, SIGCONT);
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  return 1;
}

}  // namespace

int unreachable_bus() {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/wendle-no-bus", 1);
  ::unsetenv("AT_SPI_BUS_ADDRESS");
  auto desktop = platform::linux_gtk::make_x11_appshot_desktop({}, WENDLE_AX_READER);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto text = desktop->accessibility_text(static_cast<std::int32_t>(::getpid()), std::string("Beta notes"));
    if (text) {
      std::printf("FAILED: read %d through a bus that does not answer gave [%s]\n", attempt, text->text.c_str());
      return 1;
    }
    if (text.error().text() != "the accessibility bus is not available") {
      std::printf("FAILED: read %d: %s\n", attempt, text.error().text().c_str());
      return 1;
    }
  }
  std::printf("ok\n");
  return 0;
}

// The stopped program: its window's picture is taken while it still shows,
// then the program is stopped and its text asked for.
int stopped(pid_t child, platform::AppshotDesktop& desktop) {
  auto located = desktop.locate_front_window(child);
  if (!located || !*located) return fail(child, "the window of the program is not found");
  const std::string png = "/tmp/wendle-ax-stopped-" + std::to_string(::getpid()) + ".png";
  struct Remove {
    std::string path;
    ~Remove() { std::remove(path.c_str()); }
  } remove_png{png};
  if (auto shot = desktop.capture_window(**located, png); !shot) return fail(child, "capture: " + shot.error().text());
  const std::string title = (*located)->window_title.value_or("");
  const char* words = title == "Alpha notes" ? "alpha" : "beta";

  ::kill(child, SIGSTOP);
  auto read = desktop.accessibility_text(child, title);
  if (read && read->complete) return fail(child, "a whole read of a stopped program: [" + read->text + "]");
  std::string logged;
  const auto got = appshots::extract_appshot_text(desktop, child, title, png, std::filesystem::path(WENDLE_VISION_OCR),
                                                  [&](const std::string& line) { logged += line + "; "; });
  if (got.source != "ocr" || !got.text || got.text->find(words) == std::string::npos) {
    ::kill(child, SIGCONT);
    return fail(child, "the stopped window's text: textSource " + got.source + " [" + got.text.value_or("") + "] " +
                           logged);
  }
  ::kill(child, SIGCONT);
  auto again = desktop.accessibility_text(child, title);
  if (!again || !again->complete || again->text.find(std::string(words) + " two") == std::string::npos) {
    return fail(child, "after SIGCONT: [" + (again ? again->text : again.error().text()) + "]");
  }
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  std::printf("ok\n");
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--windows") return show_windows();
  if (argc > 1 && std::string_view(argv[1]) == "--unreachable-bus") return unreachable_bus();
  const bool stop_it = argc > 1 && std::string_view(argv[1]) == "--stopped";

  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/proc/self/exe", argv[0], "--windows", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // No main thread is needed for the walk, the locator and the capture.
  auto desktop = platform::linux_gtk::make_x11_appshot_desktop({}, WENDLE_AX_READER);
  // The program registers on the bus a little after it starts.
  std::string beta;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline) {
    auto text = desktop->accessibility_text(child, std::string("Beta notes"));
    if (!text) {
      std::printf("skipped: %s\n", text.error().text().c_str());
      ::kill(child, SIGTERM);
      ::waitpid(child, nullptr, 0);
      return 77;
    }
    // A read that a busy machine cut short is not the whole text yet.
    if (text->complete && text->text.find("beta two") != std::string::npos) {
      beta = text->text;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (beta.find("beta one") == std::string::npos) return fail(child, "no text of \"Beta notes\": [" + beta + "]");
  if (beta.find("alpha") != std::string::npos) return fail(child, "another window's text: [" + beta + "]");
  if (stop_it) return stopped(child, *desktop);

  auto alpha = desktop->accessibility_text(child, std::string("Alpha notes"));
  if (!alpha || alpha->text.find("alpha one") == std::string::npos || alpha->text.find("beta") != std::string::npos) {
    return fail(child, "wrong text of \"Alpha notes\": [" + (alpha ? alpha->text : alpha.error().text()) + "]");
  }

  // The text step as a capture runs it: accessibility first. Its two labels
  // are too few letters to stand alone, so the picture is read too; with
  // no picture, the accessibility text stays.
  std::string logged;
  const auto got = appshots::extract_appshot_text(*desktop, child, std::string("Beta notes"), "/nonexistent.png",
                                                  std::nullopt, [&](const std::string& line) { logged += line; });
  if (got.source != "ax" || !got.text || got.text->find("beta one") == std::string::npos) {
    return fail(child, "textSource " + got.source + " [" + got.text.value_or("") + "] " + logged);
  }
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  std::printf("ok\n");
  return 0;
}
