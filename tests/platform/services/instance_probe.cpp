// A program that claims the single instance the way the shell does: the
// running instance reports each later launch on standard output and ends;
// a later launch hands over and exits 0.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "platform/linux/main_thread.h"
#include "platform/linux/single_instance_socket.h"

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 3;
  const auto main_thread = std::this_thread::get_id();
  auto main = platform::linux_gtk::glib_main_thread();

  platform::linux_gtk::SingleInstanceOptions options;
  options.app_id = "com.halvard.keelwork";
  options.post_to_main = main.post;
  auto instance = platform::linux_gtk::make_single_instance(options);
  if (!instance) {
    std::fprintf(stderr, "%s\n", instance.error().text().c_str());
    return 1;
  }
  platform::LaunchRequest self;
  for (int i = 1; i < argc; ++i) self.args.emplace_back(argv[i]);
  char cwd[4096];
  self.working_dir = ::getcwd(cwd, sizeof cwd) ? cwd : "";

  auto role = (*instance)->claim(self, [&](const platform::LaunchRequest& launch) {
    std::printf("main-thread=%d\n", std::this_thread::get_id() == main_thread ? 1 : 0);
    std::printf("cwd=%s\n", launch.working_dir.c_str());
    for (const auto& a : launch.args) std::printf("arg=%s\n", a.c_str());
    std::fflush(stdout);
    gtk_main_quit();
  });
  if (!role) {
    std::fprintf(stderr, "%s\n", role.error().text().c_str());
    return 1;
  }
  if (*role == platform::InstanceRole::Secondary) return 0;
  std::printf("ready\n");
  std::fflush(stdout);
  gtk_main();
  return 0;
}
