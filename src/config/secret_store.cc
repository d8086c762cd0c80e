/*
 * Turns a kind into an account name and forwards to whichever store is given, and implements the
 * in-memory store. There read, write and remove take the mutex, then pass through take_fault,
 * which logs the call and may return an injected failure before the entries are touched. One mutex
 * guards the entries, the faults and the log.
 */
#include "config/secret_store.h"

#include <utility>

namespace lumidra::config {

// The suffix goes on every kind, so "backend-access-token" becomes "backend-access-token-api-key".
std::string secret_account(std::string_view kind) {
  std::string account(kind);
  account += "-api-key";
  return account;
}

Result<std::optional<std::string>> read_stored_secret(SecretStore& store, std::string_view kind) {
  return store.read(secret_account(kind));
}

Status write_stored_secret(SecretStore& store, std::string_view kind, std::string_view secret) {
  return store.write(secret_account(kind), secret);
}

Status delete_stored_secret(SecretStore& store, std::string_view kind) {
  return store.remove(secret_account(kind));
}

namespace {

// The trailing space is part of each name, so a log line is this text with the account appended.
const char* op_name(MemorySecretStore::Op op) {
  switch (op) {
    case MemorySecretStore::Op::kRead:
      return "read ";
    case MemorySecretStore::Op::kWrite:
      return "write ";
    case MemorySecretStore::Op::kRemove:
      return "delete ";
  }
  return "";
}

}  // namespace

// The caller must hold mutex_, which is not recursive. The call is logged first, so calls that
// fail by injection show up in the log too.
std::optional<std::string> MemorySecretStore::take_fault(Op op, std::string_view account) {
  calls_.push_back(op_name(op) + std::string(account));
  for (Fault& fault : faults_) {
    if (fault.op != op || (!fault.account.empty() && fault.account != account)) continue;
    if (fault.times == 0) continue;
    // A fault still waiting uses up this call and lets the search go on, so one call can count
    // down several faults. With after 2 and times 1, two matching calls pass, the third fails and
    // the fault is then spent.
    if (fault.after > 0) {
      --fault.after;
      continue;
    }
    // A negative count is left alone and so never runs out.
    if (fault.times > 0) --fault.times;
    return fault.message;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> MemorySecretStore::read(std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto message = take_fault(Op::kRead, account)) return make_error(std::move(*message));
  auto it = entries_.find(account);
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status MemorySecretStore::write(std::string_view account, std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (auto message = take_fault(Op::kWrite, account)) return make_error(std::move(*message));
  entries_.insert_or_assign(std::string(account), std::string(secret));
  return ok_status();
}

Status MemorySecretStore::remove(std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto message = take_fault(Op::kRemove, account)) return make_error(std::move(*message));
  auto it = entries_.find(account);
  if (it == entries_.end()) return make_error("删除系统凭据失败：未找到凭据");
  entries_.erase(it);
  return ok_status();
}

// Faults are tried in the order added, so an earlier one that is due for good hides later ones for
// the same calls.
void MemorySecretStore::fail(Op op, std::string_view account, std::string message, int after, int times) {
  std::lock_guard lock(mutex_);
  faults_.push_back(Fault{op, std::string(account), std::move(message), after, times});
}

void MemorySecretStore::fail_open(std::string cause) {
  std::string message = "无法访问系统凭据管理器：" + cause;
  // fail takes the mutex itself, so it must not be held here.
  for (Op op : {Op::kRead, Op::kWrite, Op::kRemove}) fail(op, "", message);
}

void MemorySecretStore::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

void MemorySecretStore::put(std::string_view account, std::string_view secret) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::string(account), std::string(secret));
}

std::optional<std::string> MemorySecretStore::get(std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(account);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// The two map types differ in their comparator, so the copy is built from a range.
std::map<std::string, std::string> MemorySecretStore::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

std::vector<std::string> MemorySecretStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void MemorySecretStore::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

}  // namespace lumidra::config
