#include "shell_plugins/notification_plugin.h"

#include <thread>

#include "core/workers.h"
#include "native_notification/notification_post.h"
#include "shell_plugins/service_args.h"

namespace wendle::plugins {

namespace {

// One notification as the page writes it; "id" may be a number or a text.
struct NotifyArgs {
  std::string title;
  std::string body;
  std::optional<std::string> id;
};

core::Result<std::optional<std::string>> id_text(const core::JsonValue& value) {
  if (value.is_null()) return std::optional<std::string>{};
  if (value.is_string()) return std::optional<std::string>(value.get<std::string>());
  if (value.is_number_integer()) return std::optional<std::string>(value.dump());
  return core::fail("invalid type: {}, expected a string or an integer", core::describe_json_value(value));
}

core::Result<NotifyArgs> notify_args(const core::JsonValue& object) {
  if (!object.is_object()) return core::fail("invalid type: {}, expected a notification", core::describe_json_value(object));
  NotifyArgs n;
  auto title = core::find_unique_json_member(object, "title");
  if (!title) return std::unexpected(std::move(title.error()));
  if (*title == nullptr || !(*title)->is_string()) return core::fail("a notification needs a `title` text");
  n.title = (*title)->get<std::string>();
  auto body = core::find_unique_json_member(object, "body");
  if (!body) return std::unexpected(std::move(body.error()));
  if (*body != nullptr && !(*body)->is_null()) {
    if (!(*body)->is_string()) return core::fail("invalid type: {}, expected a string", core::describe_json_value(**body));
    n.body = (*body)->get<std::string>();
  }
  auto id = core::find_unique_json_member(object, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  if (*id != nullptr) {
    auto text = id_text(**id);
    if (!text) return std::unexpected(text.error());
    n.id = std::move(*text);
  }
  return n;
}

core::Result<std::vector<std::string>> id_list(const PluginCall& call, std::string_view key) {
  auto list = optional_plugin_arg<std::vector<core::JsonValue>>(call, key);
  if (!list) return std::unexpected(list.error());
  std::vector<std::string> out;
  for (const auto& v : list->value_or(std::vector<core::JsonValue>{})) {
    // {"id": ...} as well as a bare id.
    auto member = v.is_object() ? core::find_unique_json_member(v, "id") : core::Result<const core::JsonValue*>(&v);
    if (!member) return core::fail(invalid_args_error(key, call.command, member.error()));
    const core::JsonValue* id = *member;
    if (id == nullptr) return core::fail(invalid_args_error(key, call.command, "an entry has no `id`"));
    auto text = id_text(*id);
    if (!text) return core::fail(invalid_args_error(key, call.command, text.error()));
    if (*text) out.push_back(std::move(**text));
  }
  return out;
}

core::JsonValue permission_word(const core::Result<bool>& granted) {
  return granted && *granted ? "granted" : "denied";
}

}  // namespace

NotificationPlugin::NotificationPlugin(std::shared_ptr<platform::Notifications> centre, BackgroundRunner run)
    : centre_(std::move(centre)), run_(std::move(run)) {
  if (!run_) run_ = [](std::function<void()> step) { (void)core::workers().start("notification-call", std::move(step)); };
  using Reply = const platform::IpcReply&;

  commands_["is_permission_granted"] = [this](PluginCall&, Reply reply) {
    in_background(reply, [centre = centre_]() -> core::Result<core::JsonValue> {
      auto granted = centre ? centre->request_authorization() : core::Result<bool>(core::fail("no centre"));
      return core::JsonValue(granted && *granted);
    });
  };
  PluginHandler permission = [this](PluginCall&, Reply reply) {
    in_background(reply, [centre = centre_]() -> core::Result<core::JsonValue> {
      return permission_word(centre ? centre->request_authorization() : core::Result<bool>(core::fail("no centre")));
    });
  };
  commands_["permission_state"] = permission;
  commands_["check_permissions"] = permission;
  commands_["request_permission"] = permission;

  PluginHandler notify = [this](PluginCall& call, Reply reply) {
    // The options may come as they are or under "options".
    const auto* payload = std::get_if<core::JsonValue>(&call.request.payload);
    auto under = payload ? core::find_unique_json_member(*payload, "options") : core::Result<const core::JsonValue*>(nullptr);
    if (!under) {
      reply.reject(invalid_args_error("options", call.command, under.error()));
      return;
    }
    const core::JsonValue* options = *under;
    if (options == nullptr || options->is_null()) options = payload;
    auto args = options ? notify_args(*options) : core::Result<NotifyArgs>(core::fail("no arguments"));
    if (!args) {
      reply.reject(invalid_args_error("options", call.command, args.error()));
      return;
    }
    in_background(reply, [centre = centre_, n = std::move(*args)]() -> core::Result<core::JsonValue> {
      if (auto posted = post_user_notification(centre, n.title, n.body, n.id, std::nullopt); !posted)
        return std::unexpected(posted.error());
      return core::JsonValue(nullptr);
    });
  };
  commands_["notify"] = notify;
  commands_["show"] = notify;

  commands_["batch"] = [this](PluginCall& call, Reply reply) {
    auto list = required_plugin_arg<std::vector<core::JsonValue>>(call, "notifications");
    if (!list) {
      reply.reject(std::move(list.error()));
      return;
    }
    std::vector<NotifyArgs> all;
    for (const auto& item : *list) {
      auto n = notify_args(item);
      if (!n) {
        reply.reject(invalid_args_error("notifications", call.command, n.error()));
        return;
      }
      all.push_back(std::move(*n));
    }
    in_background(reply, [centre = centre_, all = std::move(all)]() -> core::Result<core::JsonValue> {
      for (const auto& n : all) {
        if (auto posted = post_user_notification(centre, n.title, n.body, n.id, std::nullopt); !posted)
          return std::unexpected(posted.error());
      }
      return core::JsonValue(nullptr);
    });
  };
  commands_["get_active"] = [this](PluginCall&, Reply reply) {
    in_background(reply, [centre = centre_]() -> core::Result<core::JsonValue> {
      if (!centre) return core::fail("no notification centre");
      auto shown = centre->delivered();
      if (!shown) return std::unexpected(shown.error());
      core::JsonValue out = core::JsonValue::array();
      for (const auto& d : *shown) {
        core::JsonValue item = core::JsonValue::object();
        auto id = d.user_info.find(std::string(kNotificationIdKey));
        item["id"] = id == d.user_info.end() ? core::JsonValue(nullptr) : core::JsonValue(id->second);
        item["identifier"] = d.identifier;
        out.push_back(std::move(item));
      }
      return out;
    });
  };
  commands_["get_pending"] = [](PluginCall&, Reply reply) { reply.resolve(core::JsonValue::array()); };
  // Only scheduled notifications can be cancelled, and none ever is.
  commands_["cancel"] = [](PluginCall& call, Reply reply) {
    if (auto ids = id_list(call, "notifications"); !ids) {
      reply.reject(std::move(ids.error()));
      return;
    }
    reply.resolve(nullptr);
  };
  commands_["remove_active"] = [this](PluginCall& call, Reply reply) {
    auto ids = id_list(call, "notifications");
    if (!ids) {
      reply.reject(std::move(ids.error()));
      return;
    }
    in_background(reply, [centre = centre_, ids = std::move(*ids)]() -> core::Result<core::JsonValue> {
      if (!centre) return core::fail("no notification centre");
      if (ids.empty()) {
        // No list: every notification of this program goes.
        auto shown = centre->delivered();
        if (!shown) return std::unexpected(shown.error());
        std::vector<std::string> all;
        for (const auto& d : *shown) all.push_back(d.identifier);
        if (!all.empty()) {
          if (auto removed = centre->remove_delivered(all); !removed) return std::unexpected(removed.error());
        }
      }
      for (const auto& id : ids) {
        if (auto removed = remove_delivered_notifications(centre, id); !removed)
          return std::unexpected(removed.error());
      }
      return core::JsonValue(nullptr);
    });
  };
  commands_["create_channel"] = [this](PluginCall& call, Reply reply) {
    auto id = required_plugin_arg<std::string>(call, "id");
    if (!id) {
      reply.reject(std::move(id.error()));
      return;
    }
    auto name = required_plugin_arg<std::string>(call, "name");
    if (!name) {
      reply.reject(std::move(name.error()));
      return;
    }
    core::JsonValue channel = std::get<core::JsonValue>(call.request.payload);
    std::lock_guard lock(mutex_);
    std::erase_if(channels_, [&](const core::JsonValue& ch) { return ch.value("id", "") == *id; });
    channels_.push_back(std::move(channel));
    reply.resolve(nullptr);
  };
  commands_["delete_channel"] = [this](PluginCall& call, Reply reply) {
    auto id = required_plugin_arg<std::string>(call, "id");
    if (!id) {
      reply.reject(std::move(id.error()));
      return;
    }
    std::lock_guard lock(mutex_);
    std::erase_if(channels_, [&](const core::JsonValue& ch) { return ch.value("id", "") == *id; });
    reply.resolve(nullptr);
  };
  commands_["list_channels"] = [this](PluginCall&, Reply reply) {
    std::lock_guard lock(mutex_);
    reply.resolve(core::JsonValue(channels_));
  };
  commands_["register_action_types"] = [this](PluginCall& call, Reply reply) {
    auto types = required_plugin_arg<std::vector<core::JsonValue>>(call, "types");
    if (!types) {
      reply.reject(std::move(types.error()));
      return;
    }
    std::lock_guard lock(mutex_);
    action_types_ = std::move(*types);
    reply.resolve(nullptr);
  };
  commands_["register_listener"] = [](PluginCall& call, Reply reply) {
    auto event = required_plugin_arg<std::string>(call, "event");
    if (!event) {
      reply.reject(std::move(event.error()));
      return;
    }
    core::JsonValue out = core::JsonValue::object();
    out["event"] = kNotificationListenerEvent;
    reply.resolve(std::move(out));
  };
}

void NotificationPlugin::in_background(const platform::IpcReply& reply,
                                       std::function<core::Result<core::JsonValue>()> step) {
  run_([reply, step = std::move(step)] { reply.answer(step()); });
}

}  // namespace wendle::plugins
