#pragma once
// Service keys and the gateway access credential live in the desktop keyring,
// never in files. Everything that touches them goes through SecretStore, so
// unit tests can use the in-memory store and the app the Secret Service.
//
// Entries are addressed by the fixed service "lumidra" and an account
// "{kind}-api-key". A present entry may hold an empty secret; that is not the
// same as a missing entry. Failures carry their final user-visible text
// ("读取系统凭据失败：…"), never the secret itself.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace lumidra::config {

inline constexpr std::string_view kSecretService = "lumidra";

// The kinds whose keys live in the store. The access credential is only read.
inline constexpr std::string_view kBrainKind = "brain";
inline constexpr std::string_view kVisionKind = "vision";
inline constexpr std::string_view kGenKind = "gen";
inline constexpr std::string_view kAccessTokenKind = "backend-access-token";

// "{kind}-api-key".
std::string secret_account(std::string_view kind);

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // nullopt when the store reports no such entry; any other failure is an
  // error: "无法访问系统凭据管理器：{}" or "读取系统凭据失败：{}".
  virtual Result<std::optional<std::string>> read(std::string_view account) = 0;
  // Creates or replaces the entry: "无法访问系统凭据管理器：{}" or "写入系统凭据失败：{}".
  virtual Status write(std::string_view account, std::string_view secret) = 0;
  // Removes the entry; a missing entry is a failure like any other:
  // "无法访问系统凭据管理器：{}" or "删除系统凭据失败：{}".
  virtual Status remove(std::string_view account) = 0;
};

// The three primitives by kind.
Result<std::optional<std::string>> read_stored_secret(SecretStore& store, std::string_view kind);
Status write_stored_secret(SecretStore& store, std::string_view kind, std::string_view secret);
Status delete_stored_secret(SecretStore& store, std::string_view kind);

// The Secret Service through libsecret (the user's default collection, i.e.
// the login keyring). Nothing is cached between calls; a locked collection is
// reported as a failure rather than as a missing entry. Safe from any thread.
class LibsecretStore final : public SecretStore {
 public:
  // Connects to the Secret Service ahead of the first call, which then finds
  // the connection made (libsecret keeps it). Any thread; failures are left
  // for the calls to report.
  static void connect_ahead();
  Result<std::optional<std::string>> read(std::string_view account) override;
  Status write(std::string_view account, std::string_view secret) override;
  Status remove(std::string_view account) override;
};

// In-memory store for tests, with per-operation fault injection and a log of
// the calls made ("read brain-api-key", "write gen-api-key", "delete …").
class MemorySecretStore final : public SecretStore {
 public:
  enum class Op { kRead, kWrite, kRemove };

  Result<std::optional<std::string>> read(std::string_view account) override;
  Status write(std::string_view account, std::string_view secret) override;
  Status remove(std::string_view account) override;

  // Makes operation `op` on `account` ("" = any account) fail with `message`
  // (the full text) from its `after`-th matching call on (0 = the next one),
  // `times` times (-1 = for good).
  void fail(Op op, std::string_view account, std::string message, int after = 0, int times = -1);
  // Makes every operation fail as an unreachable store would.
  void fail_open(std::string cause);
  void clear_faults();

  // Direct access for fixtures, bypassing faults and the call log.
  void put(std::string_view account, std::string_view secret);
  std::optional<std::string> get(std::string_view account) const;
  std::map<std::string, std::string> entries() const;

  std::vector<std::string> calls() const;
  void clear_calls();

 private:
  struct Fault {
    Op op;
    std::string account;
    std::string message;
    int after;
    int times;
  };
  std::optional<std::string> take_fault(Op op, std::string_view account);

  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
  std::vector<Fault> faults_;
  std::vector<std::string> calls_;
};

}  // namespace lumidra::config
