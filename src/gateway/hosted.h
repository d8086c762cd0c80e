#pragma once
// What every gateway-backed command shares: the services it runs with, the
// stored access credential, the hosted GET with its one retry, and the small
// texts commands compose their messages from.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/secret_store.h"
#include "gateway/http.h"
#include "gateway/net.h"

namespace lumidra::gateway {

// The process's network environment and credential store, handed to every
// gateway command. main builds it with NetworkEnvironment::system() and the
// desktop keyring; tests build it with the fake gateway's environment and an
// in-memory store.
struct GatewayServices {
  NetworkEnvironment net;
  config::SecretStore* secrets = nullptr;
};

inline constexpr int HOSTED_GET_MAX_ATTEMPTS = 2;

// The message of every gateway command that finds no stored access credential.
inline constexpr std::string_view kMissingCredentialMessage =
    "未找到云端访问凭据：请先将访问令牌保存到系统密钥环（服务 lumidra，账户 backend-access-token-api-key）。";

// The stored gateway access credential, or nothing when none is stored or the
// store cannot be read.
std::optional<std::string> stored_access_token(config::SecretStore* store);

// GET `url` with "Authorization: Bearer {token}" in at most two attempts, each
// through send_with_direct_fallback with 15 s for its fallback client. A send
// failure or a 429/502/503/504 reply of the first attempt is dropped (its
// body unread) and the second attempt follows after 300 ms. `policy` decides
// how the final reply's body is read (default: whole).
// The pause is a timer: the awaiting coroutine holds no thread.
lib::Async<SendResult> hosted_get_async(const HttpClient& client, std::string url, std::string token,
                                        BodyPolicy policy = {});
SendResult hosted_get(const HttpClient& client, std::string_view url, std::string_view token,
                      BodyPolicy policy = {});

// " retry-after=N" for an all-digit first Retry-After header, else "".
std::string retry_after_suffix(const ResponseHead& head);
// The first 240 characters, with "…" appended when the text was longer.
std::string truncate_for_message(std::string_view text);
// The error's text followed by " -> cause" for each underlying cause.
std::string error_chain_text(const HttpError& error);
// The whole body as text (ill-formed UTF-8 replaced), or nothing when it
// could not be read.
std::optional<std::string> read_response_text(const Response& response);

// Reads only bodies of 2xx replies (others are dropped unread).
BodyPolicy success_body_only();

}  // namespace lumidra::gateway
