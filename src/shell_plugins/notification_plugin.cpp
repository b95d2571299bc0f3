/*
 * Answers the page's notification commands by posting to, listing and clearing the system's
 * notification centre. Handlers that reach the centre fetch it from the platform's Services and
 * are declared kRunAsync; the rest touch at most NotificationChannels, under its mutex, and run
 * inline. Loosely shaped input goes through id_text and notify_args, so single and batch posts
 * follow the same rules. Failures to read it are wrapped with the argument's key and the call's
 * name.
 */
#include "shell_plugins/notification_plugin.h"

#include "native_notification/notification_post.h"
#include "platform/services.h"

namespace wendle::plugins {

namespace {

// One notification as the page writes it; "id" may be a number or a text.
struct NotifyArgs {
  // There is no json_record here: notify_args fills this by hand, because the id has two accepted
  // forms and the body may be null.
  std::string title;
  std::string body;
  // Empty when the page gave no id or a null one.
  std::optional<std::string> id;
};

// Turns both forms of an id into one text: 7 and "7" both become "7". Null means no id and is not
// an error, while 1.5, true, lists and objects are refused.
core::Result<std::optional<std::string>> id_text(const core::JsonValue& value) {
  if (value.is_null()) return std::optional<std::string>{};
  if (value.is_string()) return std::optional<std::string>(value.get<std::string>());
  if (value.is_number_integer()) return std::optional<std::string>(value.dump());
  return core::fail("invalid type: {}, expected a string or an integer", core::describe_json_value(value));
}

// Reads one notification by hand. The title must be present and a text, though it may be empty; a
// missing or null body becomes an empty text; members other than title, body and id are ignored.
core::Result<NotifyArgs> notify_args(const core::JsonValue& object) {
  if (!object.is_object()) return core::fail("invalid type: {}, expected a notification", core::describe_json_value(object));
  NotifyArgs n;
  auto title = core::find_unique_json_member(object, "title");
  WENDLE_TRY(title);
  // A null pointer means the member is missing, so it has to be tested before the value is looked
  // at.
  if (*title == nullptr || !(*title)->is_string()) return core::fail("a notification needs a `title` text");
  n.title = (*title)->get<std::string>();
  auto body = core::find_unique_json_member(object, "body");
  WENDLE_TRY(body);
  if (*body != nullptr && !(*body)->is_null()) {
    if (!(*body)->is_string()) return core::fail("invalid type: {}, expected a string", core::describe_json_value(**body));
    n.body = (*body)->get<std::string>();
  }
  auto id = core::find_unique_json_member(object, "id");
  WENDLE_TRY(id);
  if (*id != nullptr) {
    auto text = id_text(**id);
    WENDLE_TRY(text);
    n.id = std::move(*text);
  }
  return n;
}

struct IdListArgs {
  // Optional, so that the call may come without a list; id_list then gives an empty one.
  std::optional<std::vector<core::JsonValue>> notifications;
  static auto json_record() {
    return core::record<IdListArgs>("IdListArgs", core::field("notifications", &IdListArgs::notifications));
  }
};

struct BatchArgs {
  // Entries stay raw JSON here and are read by notify_args, which gives them the same checks as a
  // single notification.
  std::vector<core::JsonValue> notifications;
  static auto json_record() {
    return core::record<BatchArgs>("BatchArgs", core::field("notifications", &BatchArgs::notifications));
  }
};

struct ChannelArgs {
  std::string id;
  // Read with the record but not used by create_channel, which stores the whole payload instead.
  std::string name;
  static auto json_record() {
    return core::record<ChannelArgs>("ChannelArgs", core::field("id", &ChannelArgs::id),
                                     core::field("name", &ChannelArgs::name));
  }
};

struct ChannelIdArgs {
  std::string id;
  static auto json_record() { return core::record<ChannelIdArgs>("ChannelIdArgs", core::field("id", &ChannelIdArgs::id)); }
};

struct ActionTypesArgs {
  std::vector<core::JsonValue> types;
  static auto json_record() {
    return core::record<ActionTypesArgs>("ActionTypesArgs", core::field("types", &ActionTypesArgs::types));
  }
};

struct ListenerArgs {
  std::string event;
  static auto json_record() { return core::record<ListenerArgs>("ListenerArgs", core::field("event", &ListenerArgs::event)); }
};

// Collects the ids of a list that may mix both forms: [3, {"id": "a"}, null] gives "3" and "a". An
// object without an id fails the whole call, while a null id is passed over.
core::Result<std::vector<std::string>> id_list(const CommandCall& call, const IdListArgs& args) {
  constexpr std::string_view key = "notifications";
  std::vector<std::string> out;
  for (const auto& v : args.notifications.value_or(std::vector<core::JsonValue>{})) {
    // {"id": ...} as well as a bare id.
    auto member = v.is_object() ? core::find_unique_json_member(v, "id") : core::Result<const core::JsonValue*>(&v);
    if (!member) return core::fail(invalid_args_error(key, call.args_name(), member.error().text()));
    // Points into the entry of this round; id_text copies the text out, so nothing in the result
    // refers back to the arguments.
    const core::JsonValue* id = *member;
    if (id == nullptr) return core::fail(invalid_args_error(key, call.args_name(), "an entry has no `id`"));
    auto text = id_text(*id);
    if (!text) return core::fail(invalid_args_error(key, call.args_name(), text.error().text()));
    if (*text) out.push_back(std::move(**text));
  }
  return out;
}

// A centre that is missing or fails to answer reads as "denied", so the page gets a word and not
// an error.
core::JsonValue permission_word(const core::Result<bool>& granted) {
  return granted && *granted ? "granted" : "denied";
}

// May be null. active and remove_active check for that and answer an error; authorization turns it
// into a failed result.
std::shared_ptr<platform::Notifications> centre_of(const CommandCall& call) {
  return call.state<platform::Services>()->notifications;
}

// Checking and requesting permission both come through here, so a mere check also calls
// request_authorization.
core::Result<bool> authorization(const CommandCall& call) {
  auto centre = centre_of(call);
  return centre ? centre->request_authorization() : core::Result<bool>(core::fail("no centre"));
}

// Posts in list order and stops at the first failure; what was posted before it stays.
core::Status post_all(const std::shared_ptr<platform::Notifications>& centre, const std::vector<NotifyArgs>& all) {
  for (const auto& n : all) {
    if (auto posted = post_user_notification(centre, n.title, n.body, n.id, std::nullopt); !posted) {
      return std::unexpected(posted.error());
    }
  }
  return core::ok();
}

core::Result<core::JsonValue> notify(CommandCall& call) {
  // The options may come as they are or under "options".
  const auto* payload = std::get_if<core::JsonValue>(&call.payload());
  auto under = payload ? core::find_unique_json_member(*payload, "options") : core::Result<const core::JsonValue*>(nullptr);
  if (!under) return core::fail(invalid_args_error("options", call.args_name(), under.error().text()));
  const core::JsonValue* options = *under;
  // {"title": "Hi"} and {"options": {"title": "Hi"}} come to the same. A null "options" counts as
  // absent, and the payload itself is then read as the notification.
  if (options == nullptr || options->is_null()) options = payload;
  auto args = options ? notify_args(*options) : core::Result<NotifyArgs>(core::fail("no arguments"));
  if (!args) return core::fail(invalid_args_error("options", call.args_name(), args.error().text()));
  WENDLE_TRY(post_all(centre_of(call), {std::move(*args)}));
  return core::JsonValue(nullptr);
}

// Reads the whole list before posting anything, so a malformed third entry means that the first
// two are not shown either.
core::Result<core::JsonValue> batch(CommandCall& call, const BatchArgs& args) {
  std::vector<NotifyArgs> all;
  for (const auto& item : args.notifications) {
    auto n = notify_args(item);
    if (!n) return core::fail(invalid_args_error("notifications", call.args_name(), n.error().text()));
    all.push_back(std::move(*n));
  }
  WENDLE_TRY(post_all(centre_of(call), all));
  return core::JsonValue(nullptr);
}

core::Result<core::JsonValue> active(CommandCall& call) {
  auto centre = centre_of(call);
  if (!centre) return core::fail("no notification centre");
  auto shown = centre->delivered();
  WENDLE_TRY(shown);
  core::JsonValue out = core::JsonValue::array();
  for (const auto& d : *shown) {
    core::JsonValue item = core::JsonValue::object();
    // "id" is what was stored with the notification under kNotificationIdKey and is null if there
    // is none; "identifier" is the centre's own name for it.
    auto id = d.user_info.find(std::string(kNotificationIdKey));
    item["id"] = id == d.user_info.end() ? core::JsonValue(nullptr) : core::JsonValue(id->second);
    item["identifier"] = d.identifier;
    out.push_back(std::move(item));
  }
  return out;
}

// Works in two ways: an empty list clears by the centre's identifiers, a filled one by the ids the
// pages gave. The loop at the end does nothing in the first case.
core::Result<core::JsonValue> remove_active(CommandCall& call, const std::vector<std::string>& ids) {
  auto centre = centre_of(call);
  if (!centre) return core::fail("no notification centre");
  if (ids.empty()) {
    // No list: every notification of this program goes.
    auto shown = centre->delivered();
    WENDLE_TRY(shown);
    std::vector<std::string> all;
    for (const auto& d : *shown) all.push_back(d.identifier);
    // With nothing shown, the centre is not called with an empty list.
    if (!all.empty()) {
      WENDLE_TRY(centre->remove_delivered(all));
    }
  }
  for (const auto& id : ids) {
    // The first failure ends the call; notifications removed before it stay removed.
    WENDLE_TRY(remove_delivered_notifications(centre, id));
  }
  return core::JsonValue(nullptr);
}

core::Result<core::JsonValue> create_channel(CommandCall& call, const ChannelArgs& args) {
  // The whole payload is copied, so members beyond id and name are kept and come back from
  // list_channels.
  core::JsonValue channel = std::get<core::JsonValue>(call.payload());
  auto kept = call.state<NotificationChannels>();
  std::lock_guard lock(kept->mutex);
  // Creating a channel whose id exists replaces it, and the new one goes to the end of the list.
  // Both steps run under one lock, so no reader sees the channel missing in between.
  std::erase_if(kept->channels, [&](const core::JsonValue& ch) { return ch.value("id", "") == args.id; });
  kept->channels.push_back(std::move(channel));
  return core::JsonValue(nullptr);
}

core::Result<core::JsonValue> delete_channel(CommandCall& call, const ChannelIdArgs& args) {
  auto kept = call.state<NotificationChannels>();
  std::lock_guard lock(kept->mutex);
  // An id that matches no channel is no failure; the list just stays as it is.
  std::erase_if(kept->channels, [&](const core::JsonValue& ch) { return ch.value("id", "") == args.id; });
  return core::JsonValue(nullptr);
}

core::Result<core::JsonValue> list_channels(CommandCall& call) {
  auto kept = call.state<NotificationChannels>();
  std::lock_guard lock(kept->mutex);
  // The copy is made before the lock is released, so the answer cannot change under a later create
  // or delete.
  return core::JsonValue(kept->channels);
}

core::Result<core::JsonValue> register_action_types(CommandCall& call, const ActionTypesArgs& args) {
  auto kept = call.state<NotificationChannels>();
  std::lock_guard lock(kept->mutex);
  // Replaces the previous set as a whole; nothing is merged. The same mutex guards this and the
  // channels.
  kept->action_types = args.types;
  return core::JsonValue(nullptr);
}

constexpr std::string_view kModule = "notification";

// Fills in what all commands of this module share. With the default NoArgs a handler takes only
// the call, as notify and list_channels do; otherwise it also gets the record named here.
template <class Args = NoArgs, class Handler>
CommandDecl notification_command(std::string_view name, Run run, Handler handler) {
  return plugin_command<Args>(kModule, name, run, std::move(handler), kServicePluginArguments);
}

}  // namespace

CommandList notification_plugin_commands() {
  CommandList list;
  list.push_back(notification_command("is_permission_granted", kRunAsync, [](CommandCall& call) -> core::Result<core::JsonValue> {
                   auto granted = authorization(call);
                   // A failed request answers false, not an error, in line with permission_word.
                   return core::JsonValue(granted && *granted);
                 }).uses<platform::Services>());
  // Three names for one answer: the word "granted" or "denied".
  for (std::string_view name : {"permission_state", "check_permissions", "request_permission"}) {
    list.push_back(notification_command(name, kRunAsync, [](CommandCall& call) -> core::Result<core::JsonValue> {
                     return permission_word(authorization(call));
                   }).uses<platform::Services>());
  }
  for (std::string_view name : {"notify", "show"}) {
    list.push_back(notification_command(name, kRunAsync, notify).uses<platform::Services>());
  }
  list.push_back(notification_command<BatchArgs>("batch", kRunAsync, batch).uses<platform::Services>());
  list.push_back(notification_command("get_active", kRunAsync, active).uses<platform::Services>());
  list.push_back(notification_command("get_pending", kRunInline, [](CommandCall&) -> core::Result<core::JsonValue> {
    return core::JsonValue::array();
  }));
  // Only scheduled notifications can be cancelled, and none ever is.
  list.push_back(notification_command<IdListArgs>("cancel", kRunInline,
                                                  [](CommandCall& call, const IdListArgs& args) -> core::Result<core::JsonValue> {
                                                    // The ids are read only to refuse a malformed list;
                                                    // well-formed ones are then dropped and the answer
                                                    // is null.
                                                    WENDLE_TRY(id_list(call, args));
                                                    return core::JsonValue(nullptr);
                                                  }));
  list.push_back(notification_command<IdListArgs>("remove_active", kRunAsync,
                                                  [](CommandCall& call, const IdListArgs& args) -> core::Result<core::JsonValue> {
                                                    auto ids = id_list(call, args);
                                                    WENDLE_TRY(ids);
                                                    return remove_active(call, *ids);
                                                  })
                     .uses<platform::Services>());
  list.push_back(notification_command<ChannelArgs>("create_channel", kRunInline, create_channel).uses<NotificationChannels>());
  list.push_back(
      notification_command<ChannelIdArgs>("delete_channel", kRunInline, delete_channel).uses<NotificationChannels>());
  list.push_back(notification_command("list_channels", kRunInline, list_channels).uses<NotificationChannels>());
  list.push_back(notification_command<ActionTypesArgs>("register_action_types", kRunInline, register_action_types)
                     .uses<NotificationChannels>());
  list.push_back(notification_command<ListenerArgs>("register_listener", kRunInline,
                                                    [](CommandCall&, const ListenerArgs&) -> core::Result<core::JsonValue> {
                                                      // The event asked for is not looked at: the answer
                                                      // names the one event that carries clicks, whatever
                                                      // the page passed.
                                                      core::JsonValue out = core::JsonValue::object();
                                                      out["event"] = kNotificationListenerEvent;
                                                      return out;
                                                    }));
  return list;
}

}  // namespace wendle::plugins
