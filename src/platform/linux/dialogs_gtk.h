#pragma once
// Message dialogs as GTK message dialogs; answers leave the main thread on a
// thread of their own.
#include <functional>
#include <memory>
#include <string_view>

#include "platform/dialogs.h"
#include "platform/linux/main_thread.h"

typedef struct _GtkWindow GtkWindow;

namespace platform::linux_gtk {

// The native window of a window label, on the main thread; nullptr when unknown.
using NativeWindowLookup = std::function<GtkWindow*(std::string_view label)>;

class GtkDialogs : public Dialogs, public NativeHolder {};

std::unique_ptr<GtkDialogs> make_dialogs(MainThread main, NativeWindowLookup lookup);

}  // namespace platform::linux_gtk
