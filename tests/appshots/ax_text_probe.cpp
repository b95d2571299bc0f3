// The window text of another GTK program through the accessibility bus, with
// the real Linux backend. The program shows two windows, "Alpha notes" and
// "Beta notes"; the focus sits elsewhere (as when window "main" has taken it
// for the hand-over), and the text of "Beta notes" must still be found by its
// title, and only that window's. Prints "ok" and exits 0, or "FAILED: ...";
// 77 when the accessibility bus cannot be had.
// With --unreachable-bus: a session bus that does not answer. libatspi's
// connection then fails once for the whole process, and a read after it must
// answer that, as the first did, instead of aborting the process.
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
  for (const Spec& s : {Spec{"Alpha notes", "alpha one", "alpha two"}, Spec{"Beta notes", "beta one", "beta two"}}) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), s.title);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_container_add(GTK_CONTAINER(box), gtk_label_new(s.first));
    gtk_container_add(GTK_CONTAINER(box), gtk_label_new(s.second));
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show_all(window);
  }
  gtk_main();
  return 0;
}

int fail(pid_t child, const std::string& why) {
  std::printf("FAILED: %s\n", why.c_str());
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  return 1;
}

}  // namespace

int unreachable_bus() {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/wendle-no-bus", 1);
  ::unsetenv("AT_SPI_BUS_ADDRESS");
  auto desktop = platform::linux_gtk::make_x11_appshot_desktop({});
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto text = desktop->accessibility_text(static_cast<std::int32_t>(::getpid()), std::string("Beta notes"));
    if (text) {
      std::printf("FAILED: read %d through a bus that does not answer gave [%s]\n", attempt, text->c_str());
      return 1;
    }
    if (text.error() != "the accessibility bus is not available") {
      std::printf("FAILED: read %d: %s\n", attempt, text.error().c_str());
      return 1;
    }
  }
  std::printf("ok\n");
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--windows") return show_windows();
  if (argc > 1 && std::string_view(argv[1]) == "--unreachable-bus") return unreachable_bus();

  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/proc/self/exe", argv[0], "--windows", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Only the accessibility walk is asked here: no main thread is needed.
  auto desktop = platform::linux_gtk::make_x11_appshot_desktop({});
  // The program registers on the bus a little after it starts.
  std::string beta;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline) {
    auto text = desktop->accessibility_text(child, std::string("Beta notes"));
    if (!text) {
      std::printf("skipped: %s\n", text.error().c_str());
      ::kill(child, SIGTERM);
      ::waitpid(child, nullptr, 0);
      return 77;
    }
    if (text->find("beta two") != std::string::npos) {
      beta = *text;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (beta.find("beta one") == std::string::npos) return fail(child, "no text of \"Beta notes\": [" + beta + "]");
  if (beta.find("alpha") != std::string::npos) return fail(child, "another window's text: [" + beta + "]");

  auto alpha = desktop->accessibility_text(child, std::string("Alpha notes"));
  if (!alpha || alpha->find("alpha one") == std::string::npos || alpha->find("beta") != std::string::npos) {
    return fail(child, "wrong text of \"Alpha notes\": [" + (alpha ? *alpha : alpha.error()) + "]");
  }

  // The text step as a capture runs it: accessibility first, no OCR needed.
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
