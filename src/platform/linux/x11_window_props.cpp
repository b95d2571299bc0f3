#include "platform/linux/x11_window_props.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

#include <xcb/res.h>

#include "core/utf8_lossy.h"

namespace platform::linux_gtk {
namespace {

// A window's title or class is short; this bounds what a hostile client can
// make us read.
constexpr std::uint32_t kMaxPropertyBytes = 1 << 20;
constexpr std::uint32_t kChunkWords = 16384;

template <class T>
struct FreeReply {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

std::string until_nul(std::string text) {
  if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

bool has_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name) {
  return name != XCB_ATOM_NONE && read_property(c, window, name).has_value();
}

xcb_window_t top_level_of(xcb_connection_t* c, xcb_window_t root, xcb_window_t window) {
  for (int depth = 0; depth < 64 && window != root && window != XCB_NONE; ++depth) {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
    if (!tree) return XCB_NONE;
    if (tree->parent == root) return window;
    window = tree->parent;
  }
  return XCB_NONE;
}

// The client inside a window manager's frame: the first window below it that
// carries WM_STATE.
xcb_window_t client_below(xcb_connection_t* c, xcb_window_t top, xcb_atom_t wm_state) {
  if (wm_state == XCB_ATOM_NONE || has_property(c, top, wm_state)) return top;
  std::deque<std::pair<xcb_window_t, int>> queue{{top, 0}};
  while (!queue.empty()) {
    auto [window, depth] = queue.front();
    queue.pop_front();
    if (depth > 4) continue;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
    if (!tree) continue;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    for (int i = 0; i < count; ++i) {
      if (has_property(c, children[i], wm_state)) return children[i];
      queue.emplace_back(children[i], depth + 1);
    }
  }
  return top;
}

}  // namespace

xcb_atom_t intern_atom(xcb_connection_t* c, std::string_view name) {
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::optional<X11Property> read_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name,
                                         xcb_atom_t type) {
  X11Property property;
  std::uint32_t offset = 0;  // in 32-bit units, as the request counts
  for (;;) {
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, name, type, offset, kChunkWords), nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
    if (type != XCB_ATOM_ANY && reply->type != type) return std::nullopt;
    property.type = reply->type;
    property.format = reply->format;
    // The value's length in bytes; value_len counts items of `format` bits.
    const int length = xcb_get_property_value_length(reply.get());
    if (length > 0) property.bytes.append(static_cast<const char*>(xcb_get_property_value(reply.get())),
                                          static_cast<std::size_t>(length));
    if (reply->bytes_after == 0) break;
    if (property.bytes.size() + reply->bytes_after > kMaxPropertyBytes || length <= 0 || length % 4 != 0) break;
    offset += static_cast<std::uint32_t>(length) / 4;
  }
  return property;
}

std::optional<std::uint32_t> read_cardinal(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name,
                                           xcb_atom_t type) {
  auto property = read_property(c, window, name, type);
  if (!property || property->format != 32 || property->bytes.size() < 4) return std::nullopt;
  std::uint32_t value = 0;
  std::memcpy(&value, property->bytes.data(), 4);
  return value;
}

std::optional<std::string> read_window_title(xcb_connection_t* c, xcb_window_t window) {
  const xcb_atom_t utf8 = intern_atom(c, "UTF8_STRING");
  if (auto name = read_property(c, window, intern_atom(c, "_NET_WM_NAME"), utf8); name && !name->bytes.empty()) {
    return core::utf8_lossy(until_nul(name->bytes));
  }
  auto name = read_property(c, window, XCB_ATOM_WM_NAME);
  if (!name || name->format != 8 || name->bytes.empty()) return std::nullopt;
  if (name->type == XCB_ATOM_STRING) return latin1_to_utf8(until_nul(name->bytes));
  return core::utf8_lossy(until_nul(name->bytes));
}

std::optional<WmClass> read_wm_class(xcb_connection_t* c, xcb_window_t window) {
  auto property = read_property(c, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
  if (!property || property->format != 8) return std::nullopt;
  const std::string& bytes = property->bytes;
  WmClass wm;
  const auto nul = bytes.find('\0');
  wm.instance = latin1_to_utf8(bytes.substr(0, nul));
  if (nul != std::string::npos) wm.class_name = latin1_to_utf8(until_nul(bytes.substr(nul + 1)));
  if (wm.instance.empty() && wm.class_name.empty()) return std::nullopt;
  return wm;
}

bool shown_window(xcb_connection_t* c, xcb_window_t window) {
  Reply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
  return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
         attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
}

namespace {

// A window manager names its check window on the root and on that window
// itself; one that has quit leaves the root's name of a window now gone.
bool window_manager_gone(xcb_connection_t* c, xcb_window_t root) {
  const xcb_atom_t check = intern_atom(c, "_NET_SUPPORTING_WM_CHECK");
  const auto named = read_cardinal(c, root, check, XCB_ATOM_WINDOW);
  if (!named) return false;
  return read_cardinal(c, *named, check, XCB_ATOM_WINDOW) != named;
}

}  // namespace

std::uint32_t window_process_from_server(xcb_connection_t* c, xcb_window_t window) {
  const xcb_query_extension_reply_t* res = xcb_get_extension_data(c, &xcb_res_id);
  if (!res || !res->present || window == XCB_NONE) return 0;
  const xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  Reply<xcb_res_query_client_ids_reply_t> reply(
      xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr));
  if (!reply) return 0;
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem; xcb_res_client_id_value_next(&it)) {
    if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID)) continue;
    if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
    const std::uint32_t pid = *xcb_res_client_id_value_value(it.data);
    if (pid > 0) return pid;
  }
  return 0;
}

std::uint32_t window_process(xcb_connection_t* c, xcb_window_t window) {
  if (const std::uint32_t pid = window_process_from_server(c, window)) return pid;
  return read_cardinal(c, window, intern_atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL).value_or(0);
}

bool window_manager_running(xcb_connection_t* c, xcb_window_t root) {
  const xcb_atom_t check = intern_atom(c, "_NET_SUPPORTING_WM_CHECK");
  const auto named = read_cardinal(c, root, check, XCB_ATOM_WINDOW);
  return named && *named != XCB_NONE && read_cardinal(c, *named, check, XCB_ATOM_WINDOW) == named;
}

xcb_window_t frontmost_client_window(xcb_connection_t* c, xcb_window_t root) {
  // A window manager that has quit leaves its last answer on the root, which
  // no longer follows the focus: it may name a window since destroyed or
  // unmapped, or one the user has left.
  if (auto active = read_cardinal(c, root, intern_atom(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
      active && *active != XCB_NONE && shown_window(c, *active) && !window_manager_gone(c, root)) {
    return *active;
  }
  Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  if (!focus || focus->focus == XCB_NONE || focus->focus == root) return XCB_NONE;
  xcb_window_t focused = focus->focus;
  if (focused == XCB_INPUT_FOCUS_POINTER_ROOT) {
    // The keys go to the window under the pointer (what a window manager
    // leaves behind when it quits).
    Reply<xcb_query_pointer_reply_t> pointer(xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr));
    if (!pointer || pointer->child == XCB_NONE) return XCB_NONE;
    focused = pointer->child;
  }
  const xcb_window_t top = top_level_of(c, root, focused);
  if (top == XCB_NONE || !shown_window(c, top)) return XCB_NONE;
  return client_below(c, top, intern_atom(c, "WM_STATE"));
}

xcb_window_t frontmost_foreign_window(xcb_connection_t* c, xcb_window_t root, std::uint32_t own_pid) {
  const xcb_window_t front = frontmost_client_window(c, root);
  if (window_manager_running(c, root)) return front;
  if (front != XCB_NONE && window_process(c, front) != own_pid) return front;
  // The root's children from the top of the stack down, each with the
  // client inside it.
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
  if (!tree) return XCB_NONE;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const xcb_atom_t wm_state = intern_atom(c, "WM_STATE");
  for (int i = xcb_query_tree_children_length(tree.get()); i-- > 0;) {
    if (!shown_window(c, children[i])) continue;
    // Override-redirect windows are menus, tooltips and overlays, never an
    // application's own window.
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr));
    if (!attributes || attributes->override_redirect) continue;
    const xcb_window_t client = client_below(c, children[i], wm_state);
    if (client == XCB_NONE || window_process(c, client) == own_pid) continue;
    return client;
  }
  return XCB_NONE;
}

}  // namespace platform::linux_gtk
