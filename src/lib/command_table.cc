/*
 * Holds the parts of the command table that need no templates: the reply texts, the channel
 * argument reader and the name map. A call's arguments are read one by one through the read_one
 * overloads, and run_command or run_async_command wraps the first failure with
 * invalid_args_message. Registration through CommandTable::add ends in insert, and mistakes there
 * stop the process instead of returning an error.
 */
#include "lib/command_table.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace lumidra::lib {

std::string CallContext::worker_failure_message(std::string_view description) const {
  if (worker_failure_.empty()) return std::string(description);
  std::string out(worker_failure_);
  // Only the first "{}" is filled: "Save failed: {}" with "disk full" gives "Save failed: disk
  // full". A message without "{}" is returned unchanged and the description is dropped.
  auto pos = out.find("{}");
  if (pos != std::string::npos) out.replace(pos, 2, description);
  return out;
}

std::string command_not_found_message(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view cause) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(cause);
}

std::string missing_key_message(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string bytes_payload_message(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

namespace detail {

json::Value* find_key(Payload& payload, std::string_view key) {
  // The pointer leads into the payload itself, so a reader may move the value out.
  return payload.value.is_object() ? payload.value.find(key) : nullptr;
}

std::optional<ArgFailure> unreadable_payload(const Payload& payload, std::string_view command, std::string_view key) {
  // Checked once per argument, so a command without arguments still runs when the body is bytes or
  // was refused.
  if (payload.bytes) return ArgFailure{std::string(key), bytes_payload_message(command, key)};
  if (!payload.refusal.empty()) return ArgFailure{std::string(key), payload.refusal};
  return std::nullopt;
}

std::optional<ArgFailure> read_one(const ChannelArg& a, std::string_view command, Payload& payload,
                                   const std::shared_ptr<CallPeer>& peer, std::optional<Channel>& out) {
  if (auto failure = unreadable_payload(payload, command, a.key)) return failure;
  const json::Value* v = find_key(payload, a.key);
  if (v == nullptr) return ArgFailure{std::string(a.key), missing_key_message(command, a.key), true};
  static constexpr std::string_view kPrefix = "__CHANNEL__:";
  auto text = v->get_string();
  if (!text) return ArgFailure{std::string(a.key), json::detail::invalid_type(json::detail::describe(*v), "a channel id")};
  std::uint32_t id = 0;
  // The min keeps substr from throwing on a text shorter than the prefix; digits is then empty and
  // refused below.
  std::string_view digits = text->substr(std::min(text->size(), kPrefix.size()));
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The whole remainder must be a number that fits 32 bits: "__CHANNEL__:7" gives 7, while
  // "__CHANNEL__:7x" stops early and "__CHANNEL__:4294967296" overflows, so both are refused.
  if (!text->starts_with(kPrefix) || digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return ArgFailure{std::string(a.key), "invalid value: " + json::detail::describe(*v) + ", expected a channel id"};
  }
  out.emplace(peer, id);
  return std::nullopt;
}

void refuse_sync_coroutine(std::string_view name) {
  std::fprintf(stderr, "command %.*s runs on the main thread and cannot wait\n", static_cast<int>(name.size()),
               name.data());
  std::abort();
}

}  // namespace detail

void CommandTable::insert(Command command) {
  // Copied first because command is moved from in the next statement, and the abort message still
  // needs the name.
  std::string name = command.name;
  if (!commands_.emplace(name, std::move(command)).second) {
    std::fprintf(stderr, "command %s registered twice\n", name.c_str());
    std::abort();
  }
}

const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  // Map nodes stay in place, so the pointer survives later registrations.
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  // Sorted by name, not in registration order.
  for (const auto& [name, c] : commands_) out.push_back(name);
  return out;
}

}  // namespace lumidra::lib
