/*
 * Turns accelerators into passive key grabs on the X root window and calls a handler when a
 * grabbed key goes down or up. Registration looks up the keycode, grabs it once per combination of
 * lock modifiers and stores it in a map under the accelerator's text. Key events come through a
 * GDK filter, are matched against that map and reach the handler on the main thread. A keyboard
 * change makes the grabs anew. The map changes on the main thread only; the mutex is there for
 * is_registered, which reads it on the caller's thread.
 */
#include "platform/linux/global_shortcuts_x11.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
// Xlib names a macro Status, which would hide core::Status.
#undef Status

#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>
#include <optional>
#include <string>

#include "platform/application.h"
#include "platform/linux/keysyms.h"

#include <cstdio>

namespace platform::linux_gtk {
namespace {

constexpr unsigned kRelevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// The modifier bits that Num Lock and Scroll Lock sit on in this keymap (Num
// Lock is often, not always, Mod2).
unsigned lock_modifier(Display* display, XModifierKeymap* map, KeySym sym) {
  const KeyCode code = XKeysymToKeycode(display, sym);
  // Unused slots of the modifier map hold 0, so a key that is missing from the keyboard (code 0)
  // would match one and yield a false modifier.
  if (code == 0 || map == nullptr) return 0;
  // The map has eight rows of max_keypermod keycodes, one row per modifier bit. A match in row 4
  // gives 1u << 4 = 16, which is Mod2Mask.
  for (int mod = 0; mod < 8; ++mod)
    for (int i = 0; i < map->max_keypermod; ++i)
      if (map->modifiermap[mod * map->max_keypermod + i] == code) return 1u << mod;
  return 0;
}

// Every combination of the locks (Caps, Num, Scroll): none of them may stop
// a shortcut.
std::vector<unsigned> lock_combos(Display* display) {
  XModifierKeymap* map = XGetModifierMapping(display);
  std::vector<unsigned> locks{LockMask, lock_modifier(display, map, XK_Num_Lock),
                              lock_modifier(display, map, XK_Scroll_Lock)};
  if (map) XFreeModifiermap(map);
  std::erase(locks, 0u);
  std::vector<unsigned> combos{0};
  for (unsigned lock : locks) {
    // n is fixed first because the loop appends to the list it walks. With Caps on 2 and Num Lock
    // on 16 the list grows from {0} to {0, 2} and then to {0, 2, 16, 18}.
    const std::size_t n = combos.size();
    for (std::size_t i = 0; i < n; ++i)
      if ((combos[i] & lock) == 0) combos.push_back(combos[i] | lock);
  }
  // Two locks on one bit add the same values twice; sorting brings the duplicates together for
  // unique to drop, so no combination is grabbed twice.
  std::sort(combos.begin(), combos.end());
  combos.erase(std::unique(combos.begin(), combos.end()), combos.end());
  return combos;
}

unsigned x_modifiers(unsigned modifiers) {
  unsigned mask = 0;
  if (modifiers & kModShift) mask |= ShiftMask;
  if (modifiers & kModControl) mask |= ControlMask;
  if (modifiers & kModAlt) mask |= Mod1Mask;
  if (modifiers & kModSuper) mask |= Mod4Mask;
  return mask;
}

class X11GlobalShortcuts final : public X11Shortcuts {
 public:
  X11GlobalShortcuts(MainThread main, GdkDisplay* display)
      : main_(std::move(main)), display_(display), xdisplay_(GDK_DISPLAY_XDISPLAY(display)) {
    root_window_ = gdk_screen_get_root_window(gdk_display_get_default_screen(display_));
    root_ = GDK_WINDOW_XID(root_window_);
    Bool supported = False;
    // Held keys then repeat presses without releases in between.
    XkbSetDetectableAutoRepeat(xdisplay_, True, &supported);
    combos_ = lock_combos(xdisplay_);
    gdk_window_add_filter(root_window_, &X11GlobalShortcuts::filter, this);
    // A new keyboard mapping can move keys and lock modifiers: grab again.
    keymap_ = gdk_keymap_get_for_display(display_);
    keys_changed_ = g_signal_connect_swapped(keymap_, "keys-changed", G_CALLBACK(&X11GlobalShortcuts::regrab), this);
  }

  ~X11GlobalShortcuts() override {
    // On the main thread this runs at once, even when the application is
    // already gone.
    if (!released_.load()) (void)main_.run([this] { release_native(); });
  }

  void release_native() override {
    // exchange lets only the first caller through, so a release followed by the destructor does
    // not disconnect twice.
    if (released_.exchange(true)) return;
    g_signal_handler_disconnect(keymap_, keys_changed_);
    gdk_window_remove_filter(root_window_, &X11GlobalShortcuts::filter, this);
    std::lock_guard lock(mutex_);
    for (const auto& [key, grab] : grabs_) ungrab(grab);
    XFlush(xdisplay_);
  }

  core::Status register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) override {
    core::Status result;
    auto ran = main_.run([&] {
      result = released_.load() ? core::fail(core::ErrorKind::loop_ended, std::string(kLoopNotRunningError))
                                : do_register(accelerator, std::move(handler));
    });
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
      // The copy outlives the erased entry, so the keys can be ungrabbed after the lock is given
      // up.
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
    std::vector<unsigned> combos;  // the lock modifiers grabbed with it
  };

  core::Status do_register(const Accelerator& accelerator, ShortcutHandler handler) {
    const std::string text = accelerator.text();
    {
      // The lock can be dropped between this check and the emplace below: entries are added and
      // erased on the main thread only, so none can slip in.
      std::lock_guard lock(mutex_);
      if (grabs_.contains(text)) return core::fail("Shortcut {} is already registered", text);
    }
    const std::string sym_name = keysym_name(accelerator.key);
    const KeySym sym = sym_name.empty() ? NoSymbol : XStringToKeysym(sym_name.c_str());
    if (sym == NoSymbol) return core::fail("Key {} has no X11 key symbol", accelerator.key);
    const KeyCode code = XKeysymToKeycode(xdisplay_, sym);
    if (code == 0) return core::fail("Key {} is not on this keyboard", accelerator.key);

    Grab grab{accelerator, code, x_modifiers(accelerator.modifiers), std::move(handler), false, combos_};
    if (!grab_keys(grab)) {
      // Some combinations may have been grabbed before one failed; giving them back keeps a
      // refused shortcut from swallowing keys.
      ungrab(grab);
      XFlush(xdisplay_);
      return core::fail("Shortcut {} is taken by another program", text);
    }
    std::lock_guard lock(mutex_);
    grabs_.emplace(text, std::move(grab));
    return core::ok();
  }

  // False when another program holds one of the combinations.
  bool grab_keys(const Grab& grab) {
    gdk_x11_display_error_trap_push(display_);
    for (unsigned extra : grab.combos)
      XGrabKey(xdisplay_, grab.keycode, grab.mask | extra, root_, False, GrabModeAsync, GrabModeAsync);
    // XGrabKey reports a conflict only as a later X error; popping the trap waits for the server
    // and returns that error's code, 0 when there was none.
    return gdk_x11_display_error_trap_pop(display_) == 0;
  }

  void ungrab(const Grab& grab) {
    gdk_x11_display_error_trap_push(display_);
    for (unsigned extra : grab.combos) XUngrabKey(xdisplay_, grab.keycode, grab.mask | extra, root_);
    // This pop does not wait for the server, which is why the callers flush afterwards.
    gdk_x11_display_error_trap_pop_ignored(display_);
  }

  // Main thread, after the keyboard mapping changed.
  static void regrab(X11GlobalShortcuts* self) {
    if (self->released_.load()) return;
    // Replacing combos_ first does not disturb the ungrab below, which uses the combinations
    // stored in each Grab.
    self->combos_ = lock_combos(self->xdisplay_);
    std::lock_guard lock(self->mutex_);
    for (auto& [text, grab] : self->grabs_) {
      self->ungrab(grab);
      const std::string sym_name = keysym_name(grab.accelerator.key);
      const KeySym sym = sym_name.empty() ? NoSymbol : XStringToKeysym(sym_name.c_str());
      const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(self->xdisplay_, sym);
      grab.combos = self->combos_;
      // The release may never arrive under the old keycode; a flag left set would make the next
      // press look like auto-repeat.
      grab.down = false;
      if (code == 0) {
        std::fprintf(stderr, "[global-shortcuts] %s is no longer on the keyboard\n", text.c_str());
        // To X, keycode 0 means any key, so a grab or ungrab with it would reach far beyond this
        // shortcut. The empty list makes a later ungrab do nothing. The entry stays in the map, so
        // another keyboard change can bring it back.
        grab.keycode = 0;
        grab.combos.clear();
        continue;
      }
      grab.keycode = code;
      if (!self->grab_keys(grab))
        std::fprintf(stderr, "[global-shortcuts] %s is taken by another program after a keyboard change\n",
                     text.c_str());
    }
    XFlush(self->xdisplay_);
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
        if (grab.keycode == 0 || grab.keycode != key.keycode) continue;
        if (key.type == KeyPress) {
          // Extra modifiers rule a shortcut out. For Ctrl+Shift the mask is 4 | 1 = 5: with Num
          // Lock on 16 the state is 21, and 21 & kRelevant is 5 again, a match, while holding Alt
          // as well leaves 13 and no match.
          if ((key.state & kRelevant & ~combos_mask()) != (grab.mask & ~combos_mask())) continue;
          if (grab.down) return true;  // auto-repeat of a held shortcut
          grab.down = true;
          state = ShortcutState::Pressed;
        } else {
          // The modifiers may already be up when the key is released.
          if (!grab.down) continue;
          grab.down = false;
          state = ShortcutState::Released;
        }
        // Copied so that the handler runs after the lock is released: mutex_ is not recursive, and
        // a handler that calls is_registered would otherwise deadlock.
        which = grab.accelerator;
        handler = grab.handler;
        break;
      }
    }
    if (!which) return false;
    if (handler) handler(*which, state);
    return true;
  }

  // Lock bits that happen to share a bit with the shortcut modifiers.
  unsigned combos_mask() const {
    unsigned mask = 0;
    for (unsigned c : combos_) mask |= c;
    return mask;
  }

  MainThread main_;
  GdkDisplay* display_;
  Display* xdisplay_;
  GdkWindow* root_window_ = nullptr;
  ::Window root_ = 0;
  GdkKeymap* keymap_ = nullptr;
  gulong keys_changed_ = 0;
  std::atomic<bool> released_{false};
  std::vector<unsigned> combos_;  // main thread
  mutable std::mutex mutex_;
  std::map<std::string, Grab> grabs_;
};

}  // namespace

core::Result<std::unique_ptr<X11Shortcuts>> make_global_shortcuts(MainThread main) {
  std::unique_ptr<X11Shortcuts> out;
  // Starts as the failure, so the early return below needs no assignment of its own.
  core::Status made = core::fail("Global shortcuts need an X11 display");
  auto ran = main.run([&] {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    out = std::make_unique<X11GlobalShortcuts>(main, display);
    made = core::ok();
  });
  WENDLE_TRY(ran);
  WENDLE_TRY(made);
  return out;
}

}  // namespace platform::linux_gtk
