#include "platform/linux/global_shortcuts_x11.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
// Xlib names a macro Status, which would hide core::Status.
#undef Status

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/keysyms.h"

namespace platform::linux_gtk {
namespace {

constexpr unsigned kRelevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
// Caps Lock and Num Lock must not stop a shortcut.
constexpr unsigned kLockCombos[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

unsigned x_modifiers(unsigned modifiers) {
  unsigned mask = 0;
  if (modifiers & kModShift) mask |= ShiftMask;
  if (modifiers & kModControl) mask |= ControlMask;
  if (modifiers & kModAlt) mask |= Mod1Mask;
  if (modifiers & kModSuper) mask |= Mod4Mask;
  return mask;
}

class X11GlobalShortcuts final : public GlobalShortcuts {
 public:
  X11GlobalShortcuts(MainThread main, GdkDisplay* display)
      : main_(std::move(main)), display_(display), xdisplay_(GDK_DISPLAY_XDISPLAY(display)) {
    root_window_ = gdk_screen_get_root_window(gdk_display_get_default_screen(display_));
    root_ = GDK_WINDOW_XID(root_window_);
    Bool supported = False;
    // Held keys then repeat presses without releases in between.
    XkbSetDetectableAutoRepeat(xdisplay_, True, &supported);
    gdk_window_add_filter(root_window_, &X11GlobalShortcuts::filter, this);
  }

  ~X11GlobalShortcuts() override {
    (void)main_.run([this] {
      gdk_window_remove_filter(root_window_, &X11GlobalShortcuts::filter, this);
      for (const auto& [key, grab] : grabs_) ungrab(grab);
      XFlush(xdisplay_);
    });
  }

  core::Status register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) override {
    core::Status result;
    auto ran = main_.run([&] { result = do_register(accelerator, std::move(handler)); });
    if (!ran) return ran;
    return result;
  }

  core::Status unregister_shortcut(const Accelerator& accelerator) override {
    core::Status result;
    auto ran = main_.run([&] {
      std::unique_lock lock(mutex_);
      auto it = grabs_.find(accelerator.text());
      if (it == grabs_.end()) {
        result = core::fail("Shortcut {} is not registered", accelerator.text());
        return;
      }
      Grab grab = it->second;
      grabs_.erase(it);
      lock.unlock();
      ungrab(grab);
      XFlush(xdisplay_);
    });
    if (!ran) return ran;
    return result;
  }

  bool is_registered(const Accelerator& accelerator) const override {
    std::lock_guard lock(mutex_);
    return grabs_.contains(accelerator.text());
  }

 private:
  struct Grab {
    Accelerator accelerator;
    KeyCode keycode = 0;
    unsigned mask = 0;
    ShortcutHandler handler;
    bool down = false;
  };

  core::Status do_register(const Accelerator& accelerator, ShortcutHandler handler) {
    const std::string text = accelerator.text();
    {
      std::lock_guard lock(mutex_);
      if (grabs_.contains(text)) return core::fail("Shortcut {} is already registered", text);
    }
    const std::string sym_name = keysym_name(accelerator.key);
    const KeySym sym = sym_name.empty() ? NoSymbol : XStringToKeysym(sym_name.c_str());
    if (sym == NoSymbol) return core::fail("Key {} has no X11 key symbol", accelerator.key);
    const KeyCode code = XKeysymToKeycode(xdisplay_, sym);
    if (code == 0) return core::fail("Key {} is not on this keyboard", accelerator.key);

    Grab grab{accelerator, code, x_modifiers(accelerator.modifiers), std::move(handler), false};
    gdk_x11_display_error_trap_push(display_);
    for (unsigned extra : kLockCombos)
      XGrabKey(xdisplay_, code, grab.mask | extra, root_, False, GrabModeAsync, GrabModeAsync);
    if (gdk_x11_display_error_trap_pop(display_) != 0) {
      ungrab(grab);
      XFlush(xdisplay_);
      return core::fail("Shortcut {} is taken by another program", text);
    }
    std::lock_guard lock(mutex_);
    grabs_.emplace(text, std::move(grab));
    return core::ok();
  }

  void ungrab(const Grab& grab) {
    gdk_x11_display_error_trap_push(display_);
    for (unsigned extra : kLockCombos) XUngrabKey(xdisplay_, grab.keycode, grab.mask | extra, root_);
    gdk_x11_display_error_trap_pop_ignored(display_);
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer self) {
    auto* xev = static_cast<XEvent*>(native);
    if (xev->type != KeyPress && xev->type != KeyRelease) return GDK_FILTER_CONTINUE;
    return static_cast<X11GlobalShortcuts*>(self)->on_key(xev->xkey) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
  }

  bool on_key(const XKeyEvent& key) {
    std::optional<Accelerator> which;
    ShortcutHandler handler;
    ShortcutState state = ShortcutState::Pressed;
    {
      std::lock_guard lock(mutex_);
      for (auto& [text, grab] : grabs_) {
        if (grab.keycode != key.keycode) continue;
        if (key.type == KeyPress) {
          if ((key.state & kRelevant) != grab.mask) continue;
          if (grab.down) return true;  // auto-repeat of a held shortcut
          grab.down = true;
          state = ShortcutState::Pressed;
        } else {
          // The modifiers may already be up when the key is released.
          if (!grab.down) continue;
          grab.down = false;
          state = ShortcutState::Released;
        }
        which = grab.accelerator;
        handler = grab.handler;
        break;
      }
    }
    if (!which) return false;
    if (handler) handler(*which, state);
    return true;
  }

  MainThread main_;
  GdkDisplay* display_;
  Display* xdisplay_;
  GdkWindow* root_window_ = nullptr;
  ::Window root_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Grab> grabs_;
};

}  // namespace

core::Result<std::unique_ptr<GlobalShortcuts>> make_global_shortcuts(MainThread main) {
  std::unique_ptr<GlobalShortcuts> out;
  core::Status made = core::fail("Global shortcuts need an X11 display");
  auto ran = main.run([&] {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    out = std::make_unique<X11GlobalShortcuts>(main, display);
    made = core::ok();
  });
  if (!ran) return std::unexpected(ran.error());
  if (!made) return std::unexpected(made.error());
  return out;
}

}  // namespace platform::linux_gtk
